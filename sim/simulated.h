// Simulated backend: the platform functions of the module served by the
// host device model, for the IA-32 host tests and the host demo. Besides
// the devices it keeps a PEI services table whose GetBootMode answers from
// the configuration; every access the module makes is logged, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi_types.h"
#include "sim/cmos.h"
#include "sim/devices.h"

namespace sim {

struct Config {
  uint32_t Cpuid15Eax = 2;    // ratio denominator
  uint32_t Cpuid15Ebx = 157;  // ratio numerator
  uint32_t Cpuid15Ecx = 0;    // crystal Hz (0: not reported)
  uint64_t TscStart = 1000000;
  uint64_t TscStepPerRead = 1;       // the counter advances this much per read
  uint64_t TscStepPerPause = 10000;  // and this much per PAUSE
  EFI_STATUS BootModeStatus = EFI_SUCCESS;
  EFI_BOOT_MODE BootMode = BOOT_ON_S3_RESUME;
  // RTC registers, as the chip holds them (BCD).
  uint8_t RtcMonthBcd = 0x12;
  uint8_t RtcDayBcd = 0x25;
  uint8_t RtcHourBcd = 0x14;
  uint8_t RtcMinuteBcd = 0x37;
  bool RecordTscReads = true;  // long waits may turn this off
  // Power cut: once this many data writes to the extended CMOS (port 0x73)
  // have landed, every later one is dropped, as if the board lost power
  // right after it. Dropped writes stay in the log with Extra = 1. Empty:
  // the power never fails.
  std::optional<uint32_t> CutAfterCmosWrites;
};

// The devices, and the configuration they were set up from.
struct State : Devices {
  Config Cfg;
};

// Starts afresh: configuration applied, CMOS all zero, log empty.
void Reset(const Config &Cfg = Config());
// Keeps the CMOS contents (as across a reset of the board), clears the log
// and applies a new configuration.
void Reboot(const Config &Cfg);
State &Current();

// A services table whose GetBootMode answers from the configuration.
const EFI_PEI_SERVICES **Services();

// Accesses of one kind, as a short list.
std::vector<Access> Filter(AccessKind Kind);
// The extended bank's register accesses so far.
std::vector<CmosOp> CmosOps();

}  // namespace sim
