// The RTC times a user gives the emulator: checked against the calendar,
// in the form people type and the form the JSON writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

// "YYYY-MM-DD HH:MM[:SS]" or the ISO form "YYYY-MM-DDTHH:MM[:SS]", years
// 2000-2099 (the clock's two BCD digits). Throws Error naming the text and
// what is wrong with it: the form, or the field that no calendar has
// (2027-02-29, 25:00).
RtcTime ParseRtcTime(std::string_view Text);

// A comma-separated list of times, one per boot.
std::vector<RtcTime> ParseRtcList(std::string_view Text);

// The ISO form the JSON writes: "2026-12-25T14:37:00".
std::string RtcIso(const RtcTime &Time);

}  // namespace pulsetrail::emu
