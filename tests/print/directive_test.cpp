// Directive syntax, argument order and the text conversions. The shared
// vectors (vectors_test.cpp) hold the common cases; these add the rest.
#include <gtest/gtest.h>

#include "tests/print/format_harness.h"

namespace print_test {
namespace {

TEST(FormatDirective, FlagsWidthPrecisionAndSizeInAnyOrder) {
  const Row Rows[] = {
      {"-005    |", "%-08.3ld|", {W64((uint64_t)-5)}},
      {"7       |", "%08-ld|", {W64(7)}},
      {"7       |", "%l-8d|", {W64(7)}},
      {"  +7", "%+l4Ld", {W64(7)}},
      {"7", "%lllllLd", {W64(7)}},
      {"   ab", "%+ ,5a", {Text("ab")}},  // number flags mean nothing to text
      {"       ab", "%9.2a", {Text("abcdef")}},
      {"ab|", "%9-2.2a|", {Text("abcdef")}},
      {"    7", "%4294967301d", {W32(7)}},  // the width wraps in 32 bits to 5
      {"        7", "%9.3.1d", {W32(7)}},   // a later precision replaces an earlier one
      {"7    ", "%5.0-0d", {W32(7)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatDirective, StarValuesComeFirstLeftToRight) {
  const Row Rows[] = {
      {"   abc", "%*.*a", {W32(6), W32(3), Text("abcdef")}},
      {"abc   |", "%-*.*a|", {W32(6), W32(3), Text("abcdef")}},
      {"  %|9", "%*%|%d", {W32(3), W32(9)}},
      {"  q|9", "%*q|%d", {W32(3), W32(9)}},
      {"   \r\n|9", "%*\n|%d", {W32(5), W32(9)}},
      {"    0042", "%*.*d", {W32(8), W32(4), W32(42)}},
      {"  x", "%*c", {W32(3), W32('x')}},
      {"  7", "%*l*d", {W32(9), W32(3), W64(7)}},  // the later width wins
      {"   ", "%*", {W32(3)}},                     // a directive cut off still takes its '*'
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatDirective, NegativeWidthOrPrecision) {
  const Row Rows[] = {
      // A negative width gives no fill; '-' is not implied.
      {"ab|", "%*a|", {W32((uint32_t)-5), Text("ab")}},
      {"ab|", "%-*a|", {W32(0x80000000u), Text("ab")}},
      {"ab|", "%2147483648a|", {Text("ab")}},
      {"%|", "%*%|", {W32(0x80000000u)}},
      // A negative precision acts as if none had been given.
      {"abcdef", "%.*a", {W32((uint32_t)-1), Text("abcdef")}},
      {"    abcdef", "%10.*a", {W32(0x80000000u), Text("abcdef")}},
      {"00042", "%05.*d", {W32((uint32_t)-3), W32(42)}},
      {"0", "%.*d", {W32((uint32_t)-1), W32(0)}},
      {"\r\n", "%.*\n", {W32((uint32_t)-1)}},
      {"12345678-9ABC-DEF0-1122-334455667788",
       "%.4294967295g",
       {format_vectors::GuidArg(format_vectors::SAMPLE_GUID)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatDirective, TextConversions) {
  const Row Rows[] = {
      {"       abc", "%.10a", {Text("abc")}},
      {"", "%a", {Text("")}},
      {"   ", "%3a", {Text("")}},
      {"", "%.0a", {Text("abc")}},
      {"<null", "%.5s", {NullArg()}},
      {"<null string>", "%ls", {NullArg()}},
      {"   wide", "%7S", {Wide(u"wide")}},
      {"wide   |", "%-7s|", {Wide(u"wide")}},
      {"B", "%lc", {W32(0x10042)}},  // 4 bytes whatever the size letter; low 16 bits
      {"", "%.0c", {W32('A')}},
      {"|", "%.0c|", {W32(0)}},
      {"  |", "%2c|", {W32(0)}},
      {"ioefn", "%i%o%e%f%n", {}},
      {"   %", "%4%", {}},
      {"%   |", "%-4%|", {}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatDirective, LineEndAsConversion) {
  const Row Rows[] = {
      {"\r\n", "%\n", {}},       {"\r\n", "%\n\r", {}},  {"\r\n", "%\r\n", {}},
      {"\r", "%\r", {}},         {"\r|", "%.1\n|", {}},  {"|", "%.0\r\n|", {}},
      {"\r\n  |", "%-4\n|", {}}, {"  \r|", "%3\r|", {}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatDirective, FormatEndingInsideADirective) {
  const Row Rows[] = {
      {"abc", "abc%", {}},
      {"abc    ", "abc%-4", {}},
      {"     ", "%5", {}},
      {"", "%.5", {}},
      {"", "%-", {}},
      {"x", "x%l", {}},
      {"x", "x%*", {W32((uint32_t)-4)}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

}  // namespace
}  // namespace print_test
