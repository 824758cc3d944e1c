#include "tools/pulsetrail/emulate_options.h"

#include <cctype>
#include <optional>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/number.h"

namespace pulsetrail {

namespace {

constexpr std::string_view FORMS =
    "expected \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS]\"";

bool LeapYear(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

unsigned MonthDays(unsigned Year, unsigned Month) {
  static constexpr unsigned Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return Month == 2 && LeapYear(Year) ? 29 : Days[Month - 1];
}

// Reads exactly Width digits at At.
bool Digits(std::string_view Text, size_t &At, size_t Width, unsigned &Value) {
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

emu::RtcTime ParseRtcTime(std::string_view Text) {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  size_t At = 0;
  bool Form = Digits(Text, At, 4, Year) && Char(Text, At, "-") && Digits(Text, At, 2, Month) &&
              Char(Text, At, "-") && Digits(Text, At, 2, Day) && Char(Text, At, " T") &&
              Digits(Text, At, 2, Hour) && Char(Text, At, ":") && Digits(Text, At, 2, Minute);
  if (Form && At < Text.size()) {
    Form = Char(Text, At, ":") && Digits(Text, At, 2, Second) && At == Text.size();
  }
  if (!Form) {
    throw Error(fmt::format("--rtc \"{}\": {}", Text, FORMS));
  }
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
  emu::RtcTime T;
  T.Year = static_cast<uint16_t>(Year);
  T.Month = static_cast<uint8_t>(Month);
  T.Day = static_cast<uint8_t>(Day);
  T.Hour = static_cast<uint8_t>(Hour);
  T.Minute = static_cast<uint8_t>(Minute);
  T.Second = static_cast<uint8_t>(Second);
  return T;
}

std::vector<emu::RtcTime> ParseRtcList(std::string_view Text) {
  std::vector<emu::RtcTime> Out;
  size_t Start = 0;
  while (true) {
    size_t Comma = Text.find(',', Start);
    Out.push_back(
        ParseRtcTime(Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start)));
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Out;
}

emu::PortSpec ParsePortSpec(const std::string &Text) {
  size_t Eq = Text.find('=');
  if (Eq == std::string::npos) {
    throw Error(fmt::format(
        "--port {}: expected PORT=post|uart|ignore|log with a port up to 0xFFFF", Text));
  }
  std::string Role = Text.substr(Eq + 1);
  emu::PortSpec S;
  // The one strict number reading of the command line: no sign, no octal.
  S.Port = uint16_t(ParseNumber(std::string_view(Text).substr(0, Eq), "--port", 0xFFFF,
                                "PORT=post|uart|ignore|log with a port up to 0xFFFF "
                                "(decimal or 0x-hex)"));
  if (Role == "post")
    S.Role = emu::PortRole::Post;
  else if (Role == "uart")
    S.Role = emu::PortRole::Uart;
  else if (Role == "ignore")
    S.Role = emu::PortRole::Ignore;
  else if (Role == "log")
    S.Role = emu::PortRole::Log;
  else
    throw Error(fmt::format("--port {}: \"{}\" is not post, uart, ignore or log", Text, Role));
  if (S.Role == emu::PortRole::Uart && S.Port + emu::UART_REGISTERS - 1 > 0xFFFF) {
    throw Error(fmt::format("--port {}: a UART needs 8 ports from its base", Text));
  }
  return S;
}

emu::MmioSpec ParseMmioSpec(const std::string &Text) {
  size_t Comma = Text.find(','), Eq = Text.find('=');
  auto Fail = [&](const std::string &Why) {
    return Error(fmt::format("--mmio {}: {} (expected ADDRESS,SIZE=ram|log)", Text, Why));
  };
  if (Comma == std::string::npos || Eq == std::string::npos || Eq < Comma) throw Fail("malformed");
  // Each number read strictly and held to 32 bits before they are added, so
  // no sign or wrap can turn a bad range into a good-looking one.
  constexpr std::string_view EXPECTED =
      "ADDRESS,SIZE=ram|log with 32-bit numbers (decimal or 0x-hex)";
  uint64_t Address =
      ParseNumber(std::string_view(Text).substr(0, Comma), "--mmio", 0xFFFFFFFFu, EXPECTED);
  uint64_t Size = ParseNumber(std::string_view(Text).substr(Comma + 1, Eq - Comma - 1), "--mmio",
                              0xFFFFFFFFu, EXPECTED);
  std::string Role = Text.substr(Eq + 1);
  if (Size == 0 || Address + Size > 0x100000000ull)
    throw Fail("the range must be non-empty and below 4 GiB");
  emu::MmioSpec S{uint32_t(Address), uint32_t(Size), emu::MmioRole::Ram,
                  fmt::format("--mmio 0x{:X},0x{:X}", Address, Size)};
  if (Role == "ram")
    S.Role = emu::MmioRole::Ram;
  else if (Role == "log")
    S.Role = emu::MmioRole::Log;
  else
    throw Fail("\"" + Role + "\" is not ram or log");
  return S;
}

emu::PciDeviceSpec ParsePciSpec(const std::string &Text) {
  auto Refuse = [&](const std::string &Why) {
    return Error(
        fmt::format("--pci {}: {}; expected BB:DD.F=FILE or BB:DD.F=log, e.g. "
                    "00:1F.0=lpc.bin",
                    Text, Why));
  };
  const size_t Equals = Text.find('=');
  if (Equals == std::string::npos) throw Refuse("no '='");
  const std::string Where = Text.substr(0, Equals), What = Text.substr(Equals + 1);
  auto Hex = [](const std::string &Digits, unsigned Max) -> std::optional<unsigned> {
    if (Digits.empty() || Digits.size() > 2) return std::nullopt;
    unsigned V = 0;
    for (char C : Digits) {
      const int D = std::isdigit(static_cast<unsigned char>(C)) ? C - '0'
                    : std::isxdigit(static_cast<unsigned char>(C))
                        ? std::tolower(static_cast<unsigned char>(C)) - 'a' + 10
                        : -1;
      if (D < 0) return std::nullopt;
      V = V * 16 + unsigned(D);
    }
    if (V > Max) return std::nullopt;
    return V;
  };
  const size_t Colon = Where.find(':'), Dot = Where.find('.');
  if (Colon == std::string::npos || Dot == std::string::npos || Dot < Colon) {
    throw Refuse("the location is not BB:DD.F");
  }
  auto Bus = Hex(Where.substr(0, Colon), 0xFF);
  auto Device = Hex(Where.substr(Colon + 1, Dot - Colon - 1), 0x1F);
  const std::string F = Where.substr(Dot + 1);
  if (!Bus) throw Refuse("the bus is not 00-FF");
  if (!Device) throw Refuse("the device is not 00-1F");
  if (F.size() != 1 || F[0] < '0' || F[0] > '7') throw Refuse("the function is not 0-7");
  emu::PciDeviceSpec S;
  S.Bus = uint8_t(*Bus);
  S.Device = uint8_t(*Device);
  S.Function = uint8_t(F[0] - '0');
  if (What.empty()) throw Refuse("no FILE after '='");
  if (What == "log") {
    S.LogOnly = true;
    S.Source = "--pci " + Text;
    return S;
  }
  S.Source = What;  // read when the run starts
  return S;
}

void ParseMemoryOption(const std::string &Text, emu::PeiRunOptions &Options) {
  const size_t At = Text.find('@');
  if (At == std::string::npos) {
    throw Error(fmt::format("--memory {}: expected SIZE@ADDRESS, e.g. 64M@0x100000", Text));
  }
  const uint64_t Size = ParseSize(Text.substr(0, At), "--memory SIZE", emu::MAX_MEMORY_SIZE);
  const uint64_t Base = ParseNumber(Text.substr(At + 1), "--memory ADDRESS", 0xFFFFFFFFu);
  if (Size == 0 || Size % 0x1000 != 0 || Base % 0x1000 != 0) {
    throw Error(
        fmt::format("--memory {}: expected a size and an address that are multiples of "
                    "4 KiB, the size not 0",
                    Text));
  }
  if (Base < 0x1000) {
    throw Error(
        fmt::format("--memory {}: the first 4 KiB stay unmapped, so that a NULL pointer "
                    "faults; expected an address of 0x1000 or above",
                    Text));
  }
  if (Base + Size > 0x100000000ull) {
    throw Error(fmt::format("--memory {}: it ends at 0x{:X}, past 4 GiB", Text, Base + Size));
  }
  Options.MemoryBase = Base;
  Options.MemorySize = Size;
}

}  // namespace pulsetrail
