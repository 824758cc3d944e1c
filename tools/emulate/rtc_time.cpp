/*
 * Turns the text of an --rtc option into checked RtcTime values and writes such values back as ISO
 * text. ParseRtcList cuts the text at commas and hands each piece to ParseRtcTime, which first
 * matches the form with a cursor that Digits and Char move along, then checks each field against
 * the calendar. The first piece that fails throws, so a list is accepted whole or not at all.
 */
#include "tools/emulate/rtc_time.h"

#include <cctype>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail::emu {

namespace {

constexpr std::string_view FORMS =
    "expected \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS]\"";

// The Gregorian rule: 2000 is a leap year because 400 divides it, 2027 is not.
bool LeapYear(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Month must already be 1-12, since it indexes the table.
unsigned MonthDays(unsigned Year, unsigned Month) {
  static constexpr unsigned Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : Days[Month - 1];
}

// Reads exactly Width digits at At.
bool Digits(std::string_view Text, size_t &At, size_t Width, unsigned &Value) {
  // At moves only on success. A short field such as the "1-" in "2026-1-05" fails at the dash.
  if (At + Width > Text.size()) return false;
  Value = 0;
  for (size_t I = 0; I < Width; ++I) {
    char C = Text[At + I];
    if (!std::isdigit(static_cast<unsigned char>(C))) return false;
    Value = Value * 10 + static_cast<unsigned>(C - '0');
  }
  At += Width;
  return true;
}

bool Char(std::string_view Text, size_t &At, std::string_view Allowed) {
  if (At >= Text.size() || Allowed.find(Text[At]) == std::string_view::npos) return false;
  ++At;
  return true;
}

}  // namespace

RtcTime ParseRtcTime(std::string_view Text) {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  size_t At = 0;
  // Each && stops at the first mismatch, and each part starts where the one before ended, so the
  // order here is the format itself.
  bool Form = Digits(Text, At, 4, Year) && Char(Text, At, "-") && Digits(Text, At, 2, Month) &&
              Char(Text, At, "-") && Digits(Text, At, 2, Day) && Char(Text, At, " T") &&
              Digits(Text, At, 2, Hour) && Char(Text, At, ":") && Digits(Text, At, 2, Minute);
  // Seconds may be missing and then stay 0. Anything after the minutes must be exactly ":SS" up to
  // the end, so "14:37:" and a trailing blank are refused.
  if (Form && At < Text.size()) {
    Form = Char(Text, At, ":") && Digits(Text, At, 2, Second) && At == Text.size();
  }
  if (!Form) {
    throw Error(fmt::format("--rtc \"{}\": {}", Text, FORMS));
  }
  // Only builds the error; the callers throw it.
  auto Refuse = [&](const std::string &Why) {
    return Error(fmt::format("--rtc \"{}\": {}", Text, Why));
  };
  if (Year < 2000 || Year > 2099) {
    throw Refuse(
        fmt::format("year {} is outside 2000-2099, the years the clock's two digits hold", Year));
  }
  if (Month < 1 || Month > 12) {
    throw Refuse(fmt::format("month {} does not exist (1-12)", Month));
  }
  // Has to follow the month check, because MonthDays relies on it. 2027-02-29 is refused with
  // "2027-02 has days 1-28, not 29".
  if (Day < 1 || Day > MonthDays(Year, Month)) {
    throw Refuse(
        fmt::format("{}-{:02} has days 1-{}, not {}", Year, Month, MonthDays(Year, Month), Day));
  }
  if (Hour > 23) {
    throw Refuse(fmt::format("hour {} does not exist (00-23)", Hour));
  }
  if (Minute > 59) {
    throw Refuse(fmt::format("minute {} does not exist (00-59)", Minute));
  }
  if (Second > 59) {
    throw Refuse(fmt::format("second {} does not exist (00-59)", Second));
  }
  RtcTime T;
  T.Year = static_cast<uint16_t>(Year);
  T.Month = static_cast<uint8_t>(Month);
  T.Day = static_cast<uint8_t>(Day);
  T.Hour = static_cast<uint8_t>(Hour);
  T.Minute = static_cast<uint8_t>(Minute);
  T.Second = static_cast<uint8_t>(Second);
  return T;
}

std::vector<RtcTime> ParseRtcList(std::string_view Text) {
  std::vector<RtcTime> Out;
  size_t Start = 0;
  while (true) {
    // Empty pieces are parsed too, so an empty text or a trailing comma throws, and a returned
    // list holds at least one time.
    size_t Comma = Text.find(',', Start);
    Out.push_back(
        ParseRtcTime(Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start)));
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Out;
}

std::string RtcIso(const RtcTime &T) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", T.Year, T.Month, T.Day, T.Hour,
                     T.Minute, T.Second);
}

}  // namespace pulsetrail::emu
