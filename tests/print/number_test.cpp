// Numeric conversions beyond the shared vectors, and the digit builder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "print/engine.h"
#include "tests/print/format_harness.h"

namespace print_test {
namespace {

// The sign uses up field width but not precision: 42 is "+0042" under "%+05d", five characters in
// all, and "+00042" under "%+.5d", five digits behind the sign. A 0 with precision 0 has no
// digits, yet "%-3.0X|" still pads to three spaces.
TEST(FormatNumber, SignsZeroFillAndPrecision) {
  const Row Rows[] = {
      {"+0", "%+d", {W32(0)}},
      {" 0", "% d", {W32(0)}},
      {"-1", "%+ d", {W32((uint32_t)-1)}},
      {"+1", "% +d", {W32(1)}},  // '+' wins over the space in either order
      {"+0042", "%+05d", {W32(42)}},
      {" 0042", "% 05d", {W32(42)}},
      {"+00042", "%+.5d", {W32(42)}},
      {"   -42", "%06.2d", {W32((uint32_t)-42)}},  // a precision turns zero fill off
      {"42", "%0d", {W32(42)}},
      {"-9223372036854775807", "%ld", {W64(0x8000000000000001ull)}},
      {"9223372036854775808", "%lu", {W64(0x8000000000000000ull)}},
      {"-1", "%Ld", {W64(0xFFFFFFFFFFFFFFFFull)}},
      {"4294967295", "%ld", {W64(0xFFFFFFFFull)}},  // 8 bytes: no sign from bit 31
      {"   00007", "%+8.5u", {W32(7)}},             // 'u' drops '+' ...
      {"   00007", "% 8.5u", {W32(7)}},             // ... and keeps the space
      {" 4294967295", "% u", {W32(0xFFFFFFFFu)}},
      {"1", "%.1d", {W32(1)}},
      {"", "%.0x", {W32(0)}},
      {"   |", "%-3.0X|", {W32(0)}},
      {"", "%.0p", {W32(0)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

// -42 in 32 bits prints as its bit pattern, FFFFFFD6, and '+' merely goes in front. 'p' drops both
// '+' and the space, and ',' does not group hexadecimal digits.
TEST(FormatNumber, HexadecimalIsNeverNegated) {
  const Row Rows[] = {
      {"FFFFFFD6", "%x", {W32((uint32_t)-42)}},
      {"+FFFFFFD6", "%+x", {W32((uint32_t)-42)}},
      {"FFFFFFFFFFFFFFD6", "%lx", {W64((uint64_t)-42)}},
      {"ABCDEF", "%x", {W32(0xABCDEF)}},
      {"00ABCDEF", "%08x", {W32(0xABCDEF)}},
      {"  ABCDEF", "%8.6x", {W32(0xABCDEF)}},
      {"ABCDEF  |", "%-8X|", {W32(0xABCDEF)}},
      {"000F", "%.4x", {W32(15)}},
      {"+00F", "%+04x", {W32(15)}},
      {"12345", "%,lx", {W64(0x12345)}},
      {"FFFFFFFF", "% p", {W32(0xFFFFFFFFu)}},
      {"FFFF    |", "%-+08p|", {W32(0xFFFF)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

// Separators count towards the width: 1234 under "%7,d" takes five characters, so two spaces go in
// front. With ',' the '0' flag fills with spaces instead of zeros.
TEST(FormatNumber, ThousandsSeparators) {
  const Row Rows[] = {
      {"12", "%,d", {W32(12)}},
      {"999", "%,d", {W32(999)}},
      {"1,000", "%,d", {W32(1000)}},
      {"-999,999", "%,d", {W32((uint32_t)-999999)}},
      {"+1,000,000", "%+,d", {W32(1000000)}},
      {"4,294,967,295", "%,u", {W32(0xFFFFFFFFu)}},
      {"18,446,744,073,709,551,615", "%,lu", {W64(0xFFFFFFFFFFFFFFFFull)}},
      {"  1,234", "%7,d", {W32(1234)}},
      {"1,234  |", "%-7,d|", {W32(1234)}},
      {"0", "%,.0d", {W32(0)}},  // the precision is dropped, so 0 still shows
      {"   -1,234", "%0,9d", {W32((uint32_t)-1234)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatNumber, ValueToDigits_EndsTheDigitsInTextOrderJustBeforeEnd) {
  struct Case {
    UINT32 Radix;
    UINT64 Value;
    const char *Digits;  // most significant first
  };
  const Case Cases[] = {
      {10, 0, "0"},
      {16, 0, "0"},
      {10, 9, "9"},
      {10, 10, "10"},
      {16, 0xF, "F"},
      {16, 0x10, "10"},
      {10, 4294967295u, "4294967295"},
      {10, 4294967296ull, "4294967296"},
      {10, 0xFFFFFFFFFFFFFFFFull, "18446744073709551615"},
      {16, 0xFFFFFFFFFFFFFFFFull, "FFFFFFFFFFFFFFFF"},
      {16, 0x0123456789ABCDEFull, "123456789ABCDEF"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Digits);
    // Guard bytes on both sides of the digits' room.
    UINT8 Buffer[RENDER_BUFFER_CHARS + 1];
    std::memset(Buffer, 0xA5, sizeof Buffer);
    UINT8 *End = Buffer + RENDER_BUFFER_CHARS;
    UINT8 *First = ValueToDigits(End, C.Radix, C.Value);
    size_t Count = std::strlen(C.Digits);
    ASSERT_EQ((size_t)(End - First), Count);
    EXPECT_EQ(std::string((const char *)First, Count), C.Digits);
    EXPECT_EQ(First[-1], 0xA5);
    EXPECT_EQ(*End, 0xA5);
  }
}

}  // namespace
}  // namespace print_test
