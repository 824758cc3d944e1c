// The machine's devices: the host device model (sim/devices.h: CMOS/RTC
// behind ports 0x70-0x73, the pad register, CPUID leaf 0x15, the counter)
// reached from Unicorn's hooks, with the run's own port handler in front of
// the ports and its observer on logged RAM. Every access is stamped with
// the instruction count and the place that made it; the model's log is the
// call's events.
#pragma once

#include <cstdint>
#include <string>

#include "sim/devices.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/machine_core.h"
#include "tools/emulate/memory_map.h"

namespace pulsetrail::emu {

class DeviceAdapter {
 public:
  DeviceAdapter(MachineCore &Core, const MachineConfig &Cfg, const MemoryMap &Map);

  // The configuration's devices, as a call starts (the configuration may
  // have changed since the last one).
  void ApplyConfig();

  // The place the next log record is stamped with.
  void Stamp() {
    Dev.Instruction = Core.Instructions;
    Dev.Eip = Core.LastEip;
  }
  Event &Record(EventKind Kind) {
    Stamp();
    return Dev.Record(Kind);
  }

  // IN and OUT (and the CPU I/O PPI's port accesses): the run's port
  // handler first, then the platform's one-byte ports; anything else faults.
  uint32_t In(uint32_t Port, int Size);
  void Out(uint32_t Port, int Size, uint32_t Value);
  void Cpuid();
  void PadWrite(uint32_t Address, int Size, uint32_t Value);
  void PadRead(uint32_t Address, int Size);
  // An access the memory hook saw in a logged RAM range.
  void LoggedRamAccess(bool Write, uint32_t Address, int Size, uint32_t Value);

  // The instructions the platform serves or refuses itself (see
  // special_instructions.h), for an instruction that lies in the image.
  void Special(uint32_t Address, uint32_t Size);

  // Why a call ran out of instructions, for its fault line.
  std::string HungText() const;

  sim::Devices Dev;
  Machine::PortHandler Ports;
  Machine::MemoryObserver MmioSeen;
  uint64_t CallTickStart = 0;

 private:
  MachineCore &Core;
  const MachineConfig &Cfg;
  const MemoryMap &Map;
};

}  // namespace pulsetrail::emu
