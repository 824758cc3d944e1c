// Firmware GUIDs: 16 raw bytes as they sit in a file (a 32-bit field, two
// 16-bit fields, eight bytes, little-endian), and their text form. The one
// GUID type and text parser of the host tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pulsetrail {

struct Guid {
  std::array<uint8_t, 16> Bytes{};
  bool operator==(const Guid &) const = default;
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal.
std::string GuidText(const Guid &G);
// Reads the text form 8-4-4-4-12 (hex digits in either case); nullopt when
// it is not one.
std::optional<Guid> ParseGuid(std::string_view Text);
// True for the text form ParseGuid reads.
inline bool IsGuidText(std::string_view Text) { return ParseGuid(Text).has_value(); }
// For constants in the code; the text must be well formed.
Guid GuidFromText(const char *Text);

}  // namespace pulsetrail
