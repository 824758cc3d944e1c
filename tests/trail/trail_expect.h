// Expected port traffic, written register by register, for comparing with
// what the simulated platform recorded.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/cmos.h"
#include "sim/simulated.h"
#include "trail/trail_map.h"

namespace trailtest {

using sim::PortAccess;
using sim::ToString;

// Builds an expected sequence of port accesses.
class Expect {
 public:
  Expect &CmosWrite(uint8_t Reg, uint8_t Value) { return Add(sim::ExtendedWrite(Reg, Value)); }
  Expect &CmosRead(uint8_t Reg, uint8_t Value) { return Add(sim::ExtendedRead(Reg, Value)); }
  Expect &CmosZero(std::initializer_list<uint8_t> Regs) {
    for (uint8_t R : Regs) CmosWrite(R, 0);
    return *this;
  }
  Expect &RtcRead(uint8_t Reg, uint8_t Value) { return Add(sim::RtcRead(Reg, Value)); }
  // Slot S into slot T, position by position, with slot S's values.
  Expect &Copy(uint32_t S, uint32_t T, const std::array<uint8_t, 256> &Cmos) {
    for (uint32_t P = 0; P < TRAIL_SLOT_REGISTERS; ++P) {
      CmosRead(TRAIL_SLOT_MAP[S][P], Cmos[TRAIL_SLOT_MAP[S][P]]);
      CmosWrite(TRAIL_SLOT_MAP[T][P], Cmos[TRAIL_SLOT_MAP[S][P]]);
    }
    return *this;
  }
  Expect &Scratch() {
    for (uint8_t R : TRAIL_SCRATCH_REGISTERS) CmosWrite(R, 0);
    return *this;
  }
  // Fingerprint, RTC stamp and scratch clear: the tail of every recorded entry.
  Expect &Record(const std::vector<uint8_t> &Fingerprint, const sim::Config &Rtc,
                 const std::vector<uint8_t> &Packed) {
    uint8_t Reg = 0xA0;
    for (uint8_t B : Fingerprint) CmosWrite(Reg++, B);
    RtcRead(RTC_MONTH, Rtc.RtcMonthBcd);
    RtcRead(RTC_DAY_OF_MONTH, Rtc.RtcDayBcd);
    RtcRead(RTC_HOURS, Rtc.RtcHourBcd);
    RtcRead(RTC_MINUTES, Rtc.RtcMinuteBcd);
    Reg = 0xA5;
    for (uint8_t B : Packed) CmosWrite(Reg++, B);
    return Scratch();
  }
  std::vector<PortAccess> Seq;

 private:
  Expect &Add(const std::array<PortAccess, 2> &Pair) {
    Seq.insert(Seq.end(), Pair.begin(), Pair.end());
    return *this;
  }
};

// The port accesses the simulated platform recorded, in order.
inline std::vector<PortAccess> RecordedPorts() { return sim::PortAccesses(sim::Current().Log); }

// Describes the first difference, or returns "" when the sequences agree.
inline std::string FirstDifference(const std::vector<PortAccess> &Want,
                                   const std::vector<PortAccess> &Got) {
  size_t N = Want.size() < Got.size() ? Want.size() : Got.size();
  for (size_t I = 0; I < N; ++I) {
    if (!(Want[I] == Got[I])) {
      return "access " + std::to_string(I) + ": want " + ToString(Want[I]) + ", got " +
             ToString(Got[I]);
    }
  }
  if (Want.size() != Got.size()) {
    return "want " + std::to_string(Want.size()) + " accesses, got " + std::to_string(Got.size());
  }
  return "";
}

}  // namespace trailtest
