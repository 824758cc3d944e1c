// Simulated backend: a host stand-in for the platform, used by host tests and
// the host demo. It keeps an extended CMOS bank, RTC time registers, the pad
// register, CPUID leaf 0x15, a deterministic time-stamp counter and a PEI
// services table, and records every access the module makes, in order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi_types.h"

namespace sim {

enum class AccessKind : uint8_t {
  PortRead,     // Address = port, Value = byte read
  PortWrite,    // Address = port, Value = byte written
  MmioWrite,    // Address = physical address, Value = 32-bit value
  Cpuid,        // Address = leaf, Value = EBX:EAX (ECX in Extra)
  TscRead,      // Value = counter value returned
  Pause,        // Value = counter value after the pause
  GetBootMode,  // Value = boot mode stored, Extra = status returned
};

struct Access {
  AccessKind Kind;
  uint32_t Address;
  uint64_t Value;
  uint64_t Tsc;    // counter value at the moment of the access
  uint32_t Extra;
};

struct Config {
  uint32_t Cpuid15Eax = 2;          // ratio denominator
  uint32_t Cpuid15Ebx = 157;        // ratio numerator
  uint32_t Cpuid15Ecx = 0;          // crystal Hz (0: not reported)
  uint64_t TscStart = 1000000;
  uint64_t TscStepPerRead = 1;      // the counter advances this much per read
  uint64_t TscStepPerPause = 10000; // and this much per PAUSE
  EFI_STATUS BootModeStatus = EFI_SUCCESS;
  EFI_BOOT_MODE BootMode = BOOT_ON_S3_RESUME;
  // RTC registers, as the chip holds them (BCD).
  uint8_t RtcMonthBcd = 0x12;
  uint8_t RtcDayBcd = 0x25;
  uint8_t RtcHourBcd = 0x14;
  uint8_t RtcMinuteBcd = 0x37;
  bool RecordTscReads = true;       // long waits may turn this off
  // Power cut: once this many data writes to the extended CMOS (port 0x73)
  // have landed, every later one is dropped, as if the board lost power
  // right after it. Dropped writes stay in the log with Extra = 1. Empty:
  // the power never fails.
  std::optional<uint32_t> CutAfterCmosWrites;
};

struct State {
  Config Cfg;
  std::array<uint8_t, 256> ExtendedCmos{};
  std::array<uint8_t, 128> StandardCmos{};
  uint8_t ExtendedIndex = 0;
  uint8_t StandardIndex = 0;
  uint64_t Tsc = 0;
  uint32_t CmosWritesLanded = 0;  // data writes to port 0x73 that took effect
  std::vector<Access> Log;
};

// Starts afresh: configuration applied, CMOS all zero, log empty.
void Reset(const Config &Cfg = Config());
// Keeps the CMOS contents (as across a reset of the board), clears the log
// and applies a new configuration.
void Reboot(const Config &Cfg);
State &Current();

// A services table whose GetBootMode answers from the configuration.
const EFI_PEI_SERVICES **Services();

// Accesses of one kind, or the port writes to one port, as a short list.
std::vector<Access> Filter(AccessKind Kind);
// Register-level view of the extended CMOS traffic: every index write to
// 0x72 paired with the data access on 0x73 that follows it.
struct CmosOp {
  bool Write;
  uint8_t Reg;
  uint8_t Value;
  bool operator==(const CmosOp &O) const {
    return Write == O.Write && Reg == O.Reg && Value == O.Value;
  }
};
std::vector<CmosOp> CmosOps();
std::string Describe(const Access &A);

}  // namespace sim
