// The platform's devices as host code models them: the RTC and its
// standard CMOS bank behind ports 0x70/0x71 (time registers in BCD), the
// extended CMOS bank behind 0x72/0x73, the PD reset pad register, CPUID
// leaf 0x15 and the time-stamp counter. Every access is logged with the
// counter value at that moment.
//
// The model knows nothing of how code reaches it: the simulated backend of
// the IA-32 host tests calls it from the platform functions, the emulator
// from its instruction hooks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "module/pulse.h"
#include "sim/access.h"
#include "sim/cmos.h"

namespace sim {

constexpr uint32_t PAD_CFG_ADDRESS = static_cast<uint32_t>(PD_RESET_PAD_CFG);

// RTC registers of the standard bank.
constexpr uint8_t RTC_SECONDS = 0x00, RTC_MINUTES = 0x02, RTC_HOURS = 0x04, RTC_DAY_OF_WEEK = 0x06,
                  RTC_DAY_OF_MONTH = 0x07, RTC_MONTH = 0x08, RTC_YEAR = 0x09, RTC_STATUS_A = 0x0A,
                  RTC_STATUS_B = 0x0B, RTC_STATUS_D = 0x0D, RTC_CENTURY = 0x32;

// RTC time in binary; the chip presents it as BCD.
struct RtcTime {
  uint16_t Year = 2026;
  uint8_t Month = 12;
  uint8_t Day = 25;
  uint8_t Hour = 14;
  uint8_t Minute = 37;
  uint8_t Second = 0;
};

struct Leaf15 {
  uint32_t Eax = 2;    // ratio denominator
  uint32_t Ebx = 157;  // ratio numerator
  uint32_t Ecx = 0;    // crystal Hz (0: not reported)
};

struct CpuidResult {
  uint32_t Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

class Devices {
 public:
  // Every register zero, the RTC status registers as a running chip shows
  // them (no update in progress, BCD, 24-hour, battery good), log empty.
  Devices();

  // The RTC's time registers from a binary time, in BCD, with the weekday
  // and century.
  void SetRtc(const RtcTime &T);

  // Port I/O. Empty / false: the platform has no such port; nothing is
  // logged.
  std::optional<uint8_t> PortIn(uint16_t Port);
  bool PortOut(uint16_t Port, uint8_t Value);

  // CPUID with ECX = 0: leaf 0x15 as configured, zeros for every other.
  CpuidResult Cpuid(uint32_t Leaf);

  // A store to the pad register page; false when it is not a 4-byte store
  // to the pad register itself (still logged, so the fault shows what came).
  bool PadWrite(uint32_t Address, uint32_t Value, uint8_t Size);

  // The counter as RDTSC returns it, logged (a read right after a read is
  // folded into it when FoldCounterReads is set; nothing is logged when
  // LogCounter is clear). The counter does not move by itself: whoever
  // drives the model advances Tsc.
  uint64_t ReadCounter();
  // A PAUSE that costs Ticks, logged when LogCounter and LogPauses are set.
  void Pause(uint64_t Ticks);

  // A new log record stamped with the counter and the current place.
  Access &Record(AccessKind Kind);
  // A record made elsewhere (a service's answer), stamped and folded like
  // the model's own.
  void Append(Access A);

  std::array<uint8_t, 256> ExtendedCmos{};
  std::array<uint8_t, 128> StandardCmos{};
  uint8_t ExtendedIndex = 0;
  uint8_t StandardIndex = 0;
  uint32_t Pad = 0;  // last value stored to the pad register
  Leaf15 Leaf;
  uint64_t Tsc = 0;
  bool LogCounter = true;
  bool FoldCounterReads = false;
  bool LogPauses = true;
  // A device access that repeats the one before it (same kind, place,
  // value and instruction: a loop) adds to that record's Count instead of
  // making a new one.
  bool FoldRepeats = false;
  // Power cut: once this many data writes to the extended bank have landed,
  // every later one is dropped (logged with Extra = 1). Empty: never.
  std::optional<uint32_t> CutAfterCmosWrites;
  uint32_t CmosWritesLanded = 0;
  // Where the code stands, stamped on each record (the emulator keeps these).
  uint64_t Instruction = 0;
  uint32_t Eip = 0;
  std::vector<Access> Log;
};

}  // namespace sim
