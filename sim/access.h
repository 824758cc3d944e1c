// The one record of what code did to the platform: a hardware access, a
// service call or (in the emulator) a formatted message, with the virtual
// counter at that moment. The simulated backend of the host tests and the
// emulator both log into a list of these.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

enum class AccessKind : uint8_t {
  PortRead,     // Address = port, Value = byte read
  PortWrite,    // Address = port, Value = byte written; Extra = 1: dropped by a power cut
  PadWrite,     // Address = physical address, Value = stored value, Size bytes
  Cpuid,        // Address = leaf, Value = EAX, Extra = EBX, Extra2 = ECX
  Rdtsc,        // Value64 = counter value returned; a folded run of reads is one
                // record: Count reads, the last returning LastValue64 at LastTick
  Pause,        // Value64 = counter value after the pause
  GetBootMode,  // Value = boot mode stored, Extra = status returned
  Message,      // a formatted message: Text, Value = count; Address = buffer
  // Devices a run names beyond the platform's own (the emulator's --port,
  // --mmio and --pci), each access Size bytes, Module the code that made it:
  PostCode,   // Address = port, Value = the code written
  UartByte,   // Address = port, Value = the byte sent
  MmioRead,   // Address = physical address, Value = what was read
  MmioWrite,  // Address = physical address, Value = what was stored
  PciRead,    // Address = bus << 20 | device << 15 | function << 12 | register
  PciWrite,   // the same, Value = what was written
};

// A record may stand for a run: Count accesses alike (a loop repeating one
// access, or consecutive counter reads), the last at LastTick.
struct Access {
  AccessKind Kind;
  uint32_t Address = 0;
  uint32_t Value = 0;
  uint32_t Extra = 0;
  uint32_t Extra2 = 0;
  uint8_t Size = 1;
  uint64_t Value64 = 0;
  uint64_t Count = 1;
  uint64_t LastValue64 = 0;
  uint64_t LastTick = 0;
  uint64_t Tick = 0;         // virtual counter at the access
  uint64_t Instruction = 0;  // emulator: instructions executed before it, this call
  uint32_t Eip = 0;          // emulator: the instruction that made it
  std::string Text;          // Message only
  std::string Module;        // emulator: the module whose code made it, when a run has several
};

// One line for a person: "out  port 0x72 <- 0x98".
std::string Describe(const Access &A);

}  // namespace sim
