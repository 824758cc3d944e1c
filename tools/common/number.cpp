#include "tools/common/number.h"

#include <optional>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail {

namespace {

int DigitValue(char C, unsigned Base) {
  int V = -1;
  if (C >= '0' && C <= '9') V = C - '0';
  if (C >= 'a' && C <= 'f') V = C - 'a' + 10;
  if (C >= 'A' && C <= 'F') V = C - 'A' + 10;
  return V >= 0 && unsigned(V) < Base ? V : -1;
}

bool IsSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

// Why Text is not a number no larger than Max ("" for plain junk, which the
// general wording covers), or nullopt when Value holds it.
std::optional<std::string> Problem(std::string_view Text, uint64_t Max, uint64_t &Value) {
  // front() and back() need a non-empty Text, which ParseNumber has ensured.
  if (IsSpace(Text.front()) || IsSpace(Text.back())) return "; no spaces around it";
  if (Text.front() == '+' || Text.front() == '-') return "; no sign";
  unsigned Base = 10;
  std::string_view Digits = Text;
  if (Text.size() > 1 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Digits.remove_prefix(2);
    if (Digits.empty()) return "; no digits after 0x";
  } else if (Text.size() > 1 && Text[0] == '0') {
    return "; a leading 0 does not make octal here (write decimal without it, or 0x-hex)";
  }
  Value = 0;
  bool Above = false;
  for (char C : Digits) {
    int D = DigitValue(C, Base);
    if (D < 0) return "";
    // Tests Value * Base + D > Max without overflowing. For "256" with Max 255, the last step has
    // Value 25 and D 6; (255 - 6) / 10 is 24, so it is above. The first test keeps Max - D from
    // wrapping.
    if (unsigned(D) > Max || Value > (Max - unsigned(D)) / Base) Above = true;
    // The scan goes on once Above is set, so a bad digit further along is still reported as junk
    // rather than as too large.
    if (!Above) Value = Value * Base + unsigned(D);
  }
  if (Above) return fmt::format("; it is above 0x{:X}", Max);
  return std::nullopt;
}

}  // namespace

uint64_t ParseNumber(std::string_view Text, std::string_view Option, uint64_t Max,
                     std::string_view Expected) {
  std::string What = Expected.empty()
                         ? fmt::format("a number up to 0x{:X} (decimal or 0x-hex)", Max)
                         : std::string(Expected);
  if (Text.empty()) {
    throw Error(fmt::format("{}: the value is empty; expected {}", Option, What));
  }
  uint64_t Value = 0;
  if (auto Why = Problem(Text, Max, Value)) {
    throw Error(fmt::format("{} {}: expected {}{}", Option, Text, What, *Why));
  }
  return Value;
}

std::vector<std::string> SplitCommas(std::string_view Text) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t Comma; (Comma = Text.find(',', Start)) != std::string_view::npos; Start = Comma + 1) {
    Parts.emplace_back(Text.substr(Start, Comma - Start));
  }
  // The last piece has no comma after it: "2," gives "2" and "", and empty text gives one empty
  // string.
  Parts.emplace_back(Text.substr(Start));
  return Parts;
}

}  // namespace pulsetrail

namespace pulsetrail {

uint64_t ParseSize(std::string_view Text, std::string_view Option, uint64_t Max) {
  const std::string What = fmt::format(
      "a size up to 0x{:X} bytes: decimal or 0x-hex, or with K or M for KiB or MiB "
      "(1M, 64K)",
      Max);
  uint64_t Unit = 1;
  std::string_view Digits = Text;
  for (auto [Suffix, Bytes] :
       {std::pair{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"K", 1ull << 10}, {"M", 1ull << 20}}) {
    std::string_view S(Suffix);
    const bool Hex =
        Digits.size() > 1 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X');
    if (!Hex && Digits.size() > S.size() && Digits.substr(Digits.size() - S.size()) == S) {
      Digits.remove_suffix(S.size());
      Unit = Bytes;
      break;
    }
  }
  const uint64_t Value = ParseNumber(Digits, Option, Max / Unit, What);
  return Value * Unit;
}

std::string Grouped(uint64_t Value) {
  std::string Digits = std::to_string(Value), Out;
  for (size_t I = 0; I < Digits.size(); ++I) {
    if (I > 0 && (Digits.size() - I) % 3 == 0) Out += ',';
    Out += Digits[I];
  }
  return Out;
}

}  // namespace pulsetrail
