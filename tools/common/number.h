// The one parser of numbers and addresses given on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pulsetrail {

// Reads Text as decimal digits or 0x followed by hexadecimal digits, and
// nothing else: no sign, no spaces, no leading zero (so nothing is read as
// octal), no empty value, no value above Max. Throws Error naming Option,
// the text and what was expected; Expected describes the value ("a 32-bit
// address such as 0xFFF00058 (decimal or 0x-hex)"), by default "a number up
// to 0x<Max> (decimal or 0x-hex)".
uint64_t ParseNumber(std::string_view Text, std::string_view Option, uint64_t Max,
                     std::string_view Expected = "");

// The same, for 32-bit values.
inline uint32_t ParseNumber32(std::string_view Text, std::string_view Option,
                              std::string_view Expected = "") {
  return static_cast<uint32_t>(ParseNumber(Text, Option, 0xFFFFFFFFu, Expected));
}

// A size in bytes: a number as ParseNumber reads it, or decimal digits with
// K or M (KiB, MiB) after them ("1M", "64K"); no more than Max bytes.
uint64_t ParseSize(std::string_view Text, std::string_view Option, uint64_t Max);

// The text of Text split at each comma ("2,157,0" -> {"2", "157", "0"}).
std::vector<std::string> SplitCommas(std::string_view Text);

// 1234567 -> "1,234,567".
std::string Grouped(uint64_t Value);

}  // namespace pulsetrail
