/*
 * Converts between the 16 stored bytes of a GUID and its 36-character text. Both directions walk
 * the bytes in text order and reach storage through one table, so formatting and parsing stay
 * inverse to each other. GuidFromText wraps the parser and turns its nullopt into an exception.
 */
#include "tools/common/guid.h"

#include <stdexcept>

#include <fmt/core.h>

namespace pulsetrail {

namespace {
// Text position of each stored byte: Data1 (4 bytes, little-endian), Data2,
// Data3 (2 each, little-endian), then Data4 in order.
constexpr int TEXT_ORDER[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr size_t TEXT_LENGTH = 36;

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
}  // namespace

std::string GuidText(const Guid &G) {
  std::string Out;
  for (int I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) Out += '-';
    Out += fmt::format("{:02X}", G.Bytes[TEXT_ORDER[I]]);
  }
  return Out;
}

std::optional<Guid> ParseGuid(std::string_view Text) {
  if (Text.size() != TEXT_LENGTH) return std::nullopt;
  Guid G;
  size_t Pos = 0;
  for (int I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) {
      if (Text[Pos] != '-') return std::nullopt;
      ++Pos;
    }
    // Pos + 1 stays in range because 32 digits and 4 dashes use up exactly the length checked
    // above.
    int High = HexValue(Text[Pos]), Low = HexValue(Text[Pos + 1]);
    if (High < 0 || Low < 0) return std::nullopt;
    // Text starting "12345678-" puts 0x12 in Bytes[3] and 0x78 in Bytes[0].
    G.Bytes[TEXT_ORDER[I]] = uint8_t(High << 4 | Low);
    Pos += 2;
  }
  return G;
}

Guid GuidFromText(const char *Text) {
  auto G = ParseGuid(Text);
  if (!G) throw std::logic_error(std::string("malformed GUID constant ") + Text);
  return *G;
}

}  // namespace pulsetrail
