#include "tools/emulate/rtc_time.h"

#include <fmt/core.h>

namespace pulsetrail::emu {

std::string RtcIso(const RtcTime &T) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", T.Year, T.Month, T.Day, T.Hour,
                     T.Minute, T.Second);
}

}  // namespace pulsetrail::emu
