// The RTC's binary-coded decimal: two decimal digits in the two nibbles.
#pragma once

#include <cstdint>

namespace sim {

// 0..99 into its BCD byte; higher values keep their last two digits.
constexpr uint8_t ToBcd(unsigned V) {
  return static_cast<uint8_t>(((V / 10) % 10) << 4 | (V % 10));
}

// A BCD byte back to binary. Nibbles above 9 are taken at face value (0x1F
// reads as 25), as a plain reader of the register would.
constexpr unsigned FromBcd(uint8_t B) { return (B >> 4) * 10u + (B & 0x0Fu); }

}  // namespace sim
