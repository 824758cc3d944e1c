#include "tools/emulate/io_ppis.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/emulate/host_page.h"

namespace pulsetrail::emu {

namespace {

constexpr const char *CPU_IO_NAMES[CPU_IO_FUNCTIONS] = {
    "Mem.Read",  "Mem.Write", "Io.Read",   "Io.Write",   "IoRead8",    "IoRead16",  "IoRead32",
    "IoRead64",  "IoWrite8",  "IoWrite16", "IoWrite32",  "IoWrite64",  "MemRead8",  "MemRead16",
    "MemRead32", "MemRead64", "MemWrite8", "MemWrite16", "MemWrite32", "MemWrite64"};
constexpr const char *PCI_CFG_NAMES[PCI_CFG_FUNCTIONS] = {"Read", "Write", "Modify"};
// What one Mem or Io call of the CPU I/O PPI may move.
constexpr uint64_t MAX_CPU_IO_BYTES = 1u << 20;

}  // namespace

bool IoPpis::Serve(uint32_t Address) {
  if (Address < CPU_IO_TRAPS || Address >= PCI_CFG_TRAPS + 4 * PCI_CFG_FUNCTIONS) return false;
  Core.LastEip = Core.PrevEip;  // the access belongs to the call that made it
  if (Address < PCI_CFG_TRAPS) {
    ServeCpuIo((Address - CPU_IO_TRAPS) / 4);
  } else {
    ServePciCfg((Address - PCI_CFG_TRAPS) / 4);
  }
  return true;
}

// One access of the CPU I/O PPI to memory: the pad register and logged
// ranges as the instructions reach them, other memory as the services
// reach it. False when it faulted.
bool IoPpis::CpuIoMemory(bool Write, uint32_t Address, int Size, uint64_t &Value) {
  if (Address >= PAD_PAGE && Address < PAD_PAGE + 0x1000) {
    if (!Write || Size != 4) {
      Core.Raise(
          fmt::format("CpuIo {}-byte {} of 0x{:08X} in the pad register page; the PD reset "
                      "pad takes 4-byte stores at 0x{:08X}",
                      Size, Write ? "store" : "read", Address, PAD_CFG_ADDRESS));
      return false;
    }
    Devices.PadWrite(Address, Size, uint32_t(Value));
    return !Core.Failure;
  }
  if (Write) {
    if (!Map.CodeMayWrite(Address, Size) ||
        uc_mem_write(Core.Uc, Address, &Value, Size) != UC_ERR_OK) {
      Core.Raise(fmt::format("CpuIo {}-byte store to 0x{:08X} in {}, which is not writable", Size,
                             Address, Map.Describe(Address)));
      return false;
    }
  } else {
    Value = 0;
    if (uc_mem_read(Core.Uc, Address, &Value, Size) != UC_ERR_OK) {
      Core.Raise(fmt::format("CpuIo {}-byte read of 0x{:08X} in {}", Size, Address,
                             Map.Describe(Address)));
      return false;
    }
  }
  // The log's records hold 32 bits: an 8-byte access shows as its halves.
  if (const RamRegion *R = Map.RamAt(Address, 1); R && R->Logged && Devices.MmioSeen) {
    Devices.MmioSeen(Write, Address, std::min(Size, 4), uint32_t(Value));
    if (Size == 8) Devices.MmioSeen(Write, Address + 4, 4, uint32_t(Value >> 32));
  }
  return true;
}

// One access of the CPU I/O PPI to a port, through the same handlers as
// IN and OUT; a 64-bit one is two 32-bit ones. False when it faulted.
bool IoPpis::CpuIoPort(bool Write, uint64_t Port, int Size, uint64_t &Value) {
  if (Port + Size > 0x10000) {
    Core.Raise(
        fmt::format("CpuIo {}-byte access to port 0x{:X}, past the 64 KiB of ports", Size, Port));
    return false;
  }
  if (Size == 8) {
    uint64_t Low = Value & 0xFFFFFFFF, High = Value >> 32;
    if (!CpuIoPort(Write, Port, 4, Low) || !CpuIoPort(Write, Port + 4, 4, High)) return false;
    Value = Low | High << 32;
    return true;
  }
  Devices.Stamp();
  if (Write) {
    Devices.Out(uint32_t(Port), Size, uint32_t(Value));
  } else {
    Value = Devices.In(uint32_t(Port), Size);
  }
  return !Core.Failure;
}

// A function of the CPU I/O PPI, at its trap: the arguments from the
// caller's stack, the accesses, and the return as a cdecl callee.
void IoPpis::ServeCpuIo(uint32_t Function) {
  const uint32_t Esp = Core.Reg(UC_X86_REG_ESP);
  uint32_t A[8] = {};  // return address, then the argument slots
  if (uc_mem_read(Core.Uc, Esp, A, sizeof A) != UC_ERR_OK) {
    Core.Raise(fmt::format("CpuIo {} called with an unreadable stack at 0x{:08X}",
                           CPU_IO_NAMES[Function], Esp));
    return;
  }
  if (A[1] != Core.ServicesPointer) {
    Core.Raise(fmt::format("CpuIo {} called with PeiServices 0x{:08X}, not 0x{:08X}",
                           CPU_IO_NAMES[Function], A[1], Core.ServicesPointer));
    return;
  }
  if (Function < 4) {
    // Mem/Io Read/Write(PeiServices, This, Width, Address, Count, Buffer):
    // widths 0-3 move 1-8 bytes per element; 4-7 (FIFO) keep the device
    // address, 8-11 (fill) keep the buffer address.
    const bool Io = Function >= 2, Write = Function % 2 == 1;
    const uint32_t Width = A[3], Count = A[6], Buffer = A[7];
    uint64_t Address = A[4] | uint64_t(A[5]) << 32;
    const int Size = 1 << (Width & 3);
    if (Width > 11 || Buffer == 0 || uint64_t(Count) * Size > MAX_CPU_IO_BYTES) {
      Core.ReturnToCaller(Esp, A[0], STATUS_INVALID_PARAMETER);
      return;
    }
    const bool Fifo = Width >= 4 && Width <= 7, Fill = Width >= 8;
    // A range past the last port or past 4 GiB is not one this system
    // has: refused with EFI_UNSUPPORTED, as the PPI declares, not a fault.
    const uint64_t Span = Fifo || Count == 0 ? Size : uint64_t(Count) * Size;
    const uint64_t Limit = Io ? 0x10000ull : 0x100000000ull;
    if (Span > Limit || Address > Limit - Span) {
      Core.ReturnToCaller(Esp, A[0], STATUS_UNSUPPORTED);
      return;
    }
    for (uint32_t I = 0; I < Count; ++I) {
      const uint32_t At = Buffer + (Fill ? 0 : I * Size);
      uint64_t V = 0;
      if (Write && uc_mem_read(Core.Uc, At, &V, Size) != UC_ERR_OK) {
        Core.Raise(
            fmt::format("CpuIo {}: buffer 0x{:08X} is not readable", CPU_IO_NAMES[Function], At));
        return;
      }
      const uint64_t Device = Address + (Fifo ? 0 : uint64_t(I) * Size);
      if (!(Io ? CpuIoPort(Write, Device, Size, V)
               : CpuIoMemory(Write, uint32_t(Device), Size, V))) {
        return;
      }
      if (!Write &&
          (!Map.CodeMayWrite(At, Size) || uc_mem_write(Core.Uc, At, &V, Size) != UC_ERR_OK)) {
        Core.Raise(fmt::format("CpuIo {}: buffer 0x{:08X} is not writable memory ({})",
                               CPU_IO_NAMES[Function], At, Map.Describe(At)));
        return;
      }
    }
    Core.ReturnToCaller(Esp, A[0], STATUS_SUCCESS);
    return;
  }
  // IoRead8..64, IoWrite8..64, MemRead8..64, MemWrite8..64: (PeiServices,
  // This, UINT64 Address[, Data]); a read returns the value (64 bits in
  // EDX:EAX).
  const uint32_t Group = (Function - 4) / 4;  // IoRead, IoWrite, MemRead, MemWrite
  const int Size = 1 << ((Function - 4) % 4);
  const bool Write = Group % 2 == 1, Io = Group < 2;
  const uint64_t Address = A[3] | uint64_t(A[4]) << 32;
  uint64_t V = Size == 8 ? (A[5] | uint64_t(A[6]) << 32) : A[5];
  if (Size < 8 && Write) V &= (uint64_t(1) << (8 * Size)) - 1;
  if (!Io && Address > 0xFFFFFFFFull - Size) {
    Core.Raise(fmt::format("CpuIo {} of 0x{:X}, past 4 GiB", CPU_IO_NAMES[Function], Address));
    return;
  }
  if (!(Io ? CpuIoPort(Write, Address, Size, V) : CpuIoMemory(Write, uint32_t(Address), Size, V)))
    return;
  if (!Write) Core.SetReg(UC_X86_REG_EDX, uint32_t(V >> 32));
  Core.ReturnToCaller(Esp, A[0], Write ? 0 : uint32_t(V));
}

// A function of the PCI configuration PPI: Read/Write(PeiServices, This,
// Width, Address, Buffer) and Modify(..., SetBits, ClearBits). The
// address holds register, function, device and bus in its bytes 0-3 and
// an extended register, which takes the place of the first, in its high
// half.
void IoPpis::ServePciCfg(uint32_t Function) {
  const uint32_t Esp = Core.Reg(UC_X86_REG_ESP);
  uint32_t A[9] = {};
  if (uc_mem_read(Core.Uc, Esp, A, sizeof A) != UC_ERR_OK) {
    Core.Raise(fmt::format("PciCfg {} called with an unreadable stack at 0x{:08X}",
                           PCI_CFG_NAMES[Function], Esp));
    return;
  }
  if (A[1] != Core.ServicesPointer) {
    Core.Raise(fmt::format("PciCfg {} called with PeiServices 0x{:08X}, not 0x{:08X}",
                           PCI_CFG_NAMES[Function], A[1], Core.ServicesPointer));
    return;
  }
  const uint32_t Width = A[3], Buffer = A[6], ClearBits = A[7];
  const uint32_t Fn = (A[4] >> 8) & 0xFF, Device = (A[4] >> 16) & 0xFF, Bus = A[4] >> 24;
  const uint32_t Bdf = Bus << 8 | Device << 3 | Fn, Register = A[5] != 0 ? A[5] : (A[4] & 0xFF);
  const int Size = 1 << (Width & 3);
  if (Width > 3 || Buffer == 0 || (Function == 2 && ClearBits == 0) || Register % Size != 0 ||
      Register + Size > 4096 || Fn > 7 || Device > 31) {
    Core.ReturnToCaller(Esp, A[0], STATUS_INVALID_PARAMETER);
    return;
  }
  auto Cycle = [&](bool Write, uint32_t Reg, int N, uint32_t V) -> uint32_t {
    if (Pci) return Pci(Write, Bdf, Reg, N, V);
    return Write ? 0 : 0xFFFFFFFFu >> (32 - 8 * N);
  };
  // A 64-bit access is two 32-bit cycles.
  const int Cycles = Size == 8 ? 2 : 1, Each = Size == 8 ? 4 : Size;
  for (int C = 0; C < Cycles; ++C) {
    const uint32_t Reg = Register + 4 * C;
    uint32_t V = 0, Set = 0, Clear = 0;
    if (Function != 0) {
      if (uc_mem_read(Core.Uc, Buffer + 4 * C, &Set, Each) != UC_ERR_OK ||
          (Function == 2 && uc_mem_read(Core.Uc, ClearBits + 4 * C, &Clear, Each) != UC_ERR_OK)) {
        Core.Raise(fmt::format("PciCfg {}: its buffer is not readable", PCI_CFG_NAMES[Function]));
        return;
      }
    }
    if (Function == 1) {
      Cycle(true, Reg, Each, Set);
      continue;
    }
    V = Cycle(false, Reg, Each, 0);
    if (Function == 2) {
      Cycle(true, Reg, Each, (V & ~Clear) | Set);
      continue;
    }
    if (!Map.CodeMayWrite(Buffer + 4 * C, Each) ||
        uc_mem_write(Core.Uc, Buffer + 4 * C, &V, Each) != UC_ERR_OK) {
      Core.Raise(fmt::format("PciCfg Read: buffer 0x{:08X} is not writable memory ({})", Buffer,
                             Map.Describe(Buffer)));
      return;
    }
  }
  Core.ReturnToCaller(Esp, A[0], STATUS_SUCCESS);
}

}  // namespace pulsetrail::emu
