// The engine one machine runs on: Unicorn's handle, where the running call
// stands (instructions run, the last instruction) and the fault that ends
// it. The parts of the machine (memory map, devices, service trap, message
// watch) all reach the processor through it.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

// Throws Error with What and Unicorn's text when Err is not UC_ERR_OK.
void CheckEngine(uc_err Err, const char *What);

struct MachineCore {
  uc_engine *Uc = nullptr;
  uint64_t Instructions = 0;
  uint32_t LastEip = 0;
  uint32_t PrevEip = 0;  // the instruction before LastEip
  std::optional<Fault> Failure;
  bool InternalError = false;  // a hook failed in a way that left no fault text
  bool Broken = false;         // Unicorn's translator aborted: the engine is unusable
  // Where calls run: their stack [StackBase, StackTop), and the services
  // pointer each gets; the cache-as-RAM stack and the host page's pointer
  // until a phase moves them to permanent memory.
  uint32_t StackBase = 0, StackTop = 0;
  uint32_t ServicesPointer = 0;

  // Ends the run with What as its fault (the first one stands).
  void Raise(const std::string &What);
  // A processor exception, taken through the IDT gate of Vector: the fault
  // with the vector and the error code the processor pushed, if it pushes one.
  void RaiseException(uint32_t Vector, std::optional<uint32_t> ErrorCode, const std::string &What);
  // A hook threw: the run stops, and the exception becomes its fault.
  void Abort(const char *What) noexcept;

  uint32_t Reg(int R) {
    uint32_t V = 0;
    uc_reg_read(Uc, R, &V);
    return V;
  }
  void SetReg(int R, uint32_t V) { uc_reg_write(Uc, R, &V); }
  bool ReadWord(uint32_t Address, uint32_t &V) {
    return uc_mem_read(Uc, Address, &V, 4) == UC_ERR_OK;
  }
  // Returns from a function the host serves to its caller as a cdecl
  // callee does: Status in EAX, the return address popped.
  void ReturnToCaller(uint32_t Esp, uint32_t Ret, uint32_t Status) {
    SetReg(UC_X86_REG_EAX, Status);
    SetReg(UC_X86_REG_ESP, Esp + 4);
    SetReg(UC_X86_REG_EIP, Ret);
  }

  // The instruction at Eip, disassembled, for fault lines.
  std::string InstructionAt(uint32_t Eip);
};

}  // namespace pulsetrail::emu
