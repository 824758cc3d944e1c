// An RTC time in the form the JSON writes.
#pragma once

#include <string>

#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

// The ISO form the JSON writes: "2026-12-25T14:37:00".
std::string RtcIso(const RtcTime &Time);

}  // namespace pulsetrail::emu
