// The mode every caller uses (1-byte format and output, text written) and
// the other modes share one scan and one output stage, whose 1-byte output
// copies, fills and steps through digits in loops of its own while 2-byte
// output and count-only mode take the general ones. These tests hold the
// plain mode to the text of 2-byte output at every buffer size, and to the
// count that count-only mode gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "print/format.h"

namespace {

constexpr uint8_t GUARD = 0xA5;
constexpr uint32_t FMT_PLAIN = 0;

// One call through the variadic entry point with a single argument, of the
// width the directive takes.
struct Call {
  const char *Format;
  bool Wide;  // the argument is 8 bytes ('l')
  uint64_t Value;
  const void *Pointer;  // passed instead of Value when IsPointer
  bool IsPointer = false;
};

uint32_t Run(const Call &C, void *Buffer, uint32_t Size, uint32_t Mode) {
  if (C.IsPointer) {
    return FormatVariadic(Buffer, Size, Mode, C.Format, C.Pointer);
  }
  if (C.Wide) {
    return FormatVariadic(Buffer, Size, Mode, C.Format, (UINT64)C.Value);
  }
  return FormatVariadic(Buffer, Size, Mode, C.Format, (UINT32)C.Value);
}

// The text of the general road: 2-byte output, every high byte 0.
std::string GeneralText(const Call &C) {
  std::vector<uint16_t> Wide(512, 0xFFFF);
  uint32_t Count = Run(C, Wide.data(), (uint32_t)Wide.size(), FMT_OUT_2BYTE);
  std::string Text;
  for (uint32_t I = 0; I < Count; I++) {
    EXPECT_EQ(Wide[I] >> 8, 0) << "character " << I;
    Text.push_back((char)Wide[I]);
  }
  EXPECT_EQ(Wide[Count], 0);
  return Text;
}

void CheckEverySize(const Call &C) {
  SCOPED_TRACE(std::string("format \"") + C.Format + "\"");
  std::string Expected = GeneralText(C);
  ASSERT_LT(Expected.size(), 400u);
  EXPECT_EQ(Run(C, nullptr, 0, FMT_COUNT_ONLY), Expected.size());
  for (uint32_t Size = 1; Size <= Expected.size() + 2; Size++) {
    SCOPED_TRACE("buffer of " + std::to_string(Size));
    std::vector<uint8_t> Bytes(Size + 16, GUARD);
    uint32_t Count = Run(C, Bytes.data(), Size, FMT_PLAIN);
    uint32_t Fits = std::min<uint32_t>((uint32_t)Expected.size(), Size - 1);
    ASSERT_EQ(Count, Fits);
    EXPECT_EQ(std::string((const char *)Bytes.data(), Count), Expected.substr(0, Fits));
    EXPECT_EQ(Bytes[Count], 0);
    for (size_t I = Size; I < Bytes.size(); I++) {
      ASSERT_EQ(Bytes[I], GUARD) << "byte " << I << " beyond the buffer";
    }
  }
}

const uint64_t VALUES32[] = {0,          1,          7,          42,         99,        100,
                             0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFD6, 123456789, 0xFEDCBA98};
const uint64_t VALUES64[] = {0,
                             1,
                             0xFFFFFFFF,
                             0x100000000ull,
                             0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull,
                             0xFFFFFFFFFFFFFFD6ull,
                             12345678901234567890ull};

TEST(PrintPaths, PlainNumericShapeMatchesTheGeneralRoad) {
  // Inside and just outside the shape: "%123d", "%.3d", "%5.3x", "%5-d" and
  // "%#d" take the general road in both modes, the rest only in 2-byte
  // output.
  const char *Shapes[] = {"%d",   "%u",    "%x",    "%X",     "%0d",   "%0x",  "%5d",   "%05d",
                          "%2d",  "%02d",  "%8x",   "%08x",   "%8X",   "%08X", "%3u",   "%03u",
                          "%99d", "%099x", "%00x",  "%123d",  "%-5d",  "%+5d", "%.3d",  "%5.3x",
                          "%,d",  "%,u",   "%,12d", "%,012d", "%+d",   "% d",  "%+ d",  "% +u",
                          "%+u",  "% x",   "%+X",   "%,08X",  "%-08x", "%-8X", "%-,9d", "%0-5d",
                          "%5-d", "%#d",   "%+,d",  "%-+ 6d", "%-0,7u"};
  const char *Frames[] = {"%s", "ab%scd", "[%s]\n"};
  for (const char *Frame : Frames) {
    for (const char *Shape : Shapes) {
      char Format[64];
      snprintf(Format, sizeof Format, Frame, Shape);
      for (uint64_t V : VALUES32) {
        CheckEverySize({Format, false, V, nullptr});
      }
    }
  }
}

TEST(PrintPaths, PlainNumericShapeWithL_MatchesTheGeneralRoad) {
  const char *Shapes[] = {"%ld",  "%lu",  "%lx",  "%lX",  "%016lx", "%20ld",  "%020lu", "%Ld",
                          "%llx", "%,ld", "%,lu", "%+ld", "% lx",   "%-22ld", "%+,26ld"};
  for (const char *Shape : Shapes) {
    char Format[64];
    snprintf(Format, sizeof Format, "<%s>", Shape);
    for (uint64_t V : VALUES64) {
      CheckEverySize({Format, true, V, nullptr});
    }
  }
}

TEST(PrintPaths, PlainTextsMatchTheGeneralRoad) {
  const char *Texts[] = {"", "a", "ab", "abc", "abcd", "abcde", "Not Found here and there"};
  const char *Formats[] = {"%a", "x%ay", "%a\n", "%5a|", "%.2a|", "%-6a|"};
  for (const char *F : Formats) {
    for (const char *T : Texts) {
      CheckEverySize({F, false, 0, T, true});
    }
    CheckEverySize({F, false, 0, nullptr, true});  // "<null string>"
  }
  const uint64_t Statuses[] = {0, 5, 6, 0x8000000E, 0x80000021, 0x80000022};
  for (uint64_t S : Statuses) {
    CheckEverySize({"LocatePpi: %r\n", false, S, nullptr});
    CheckEverySize({"%12r|", false, S, nullptr});
  }
}

TEST(PrintPaths, LiteralRunsAndLineEndsMatchTheGeneralRoad) {
  const char *Formats[] = {
      "",       "a",         "abc",    "abcd",
      "abcde",  "abcdefghi", "a\nb",   "a\r\nb",
      "a\n\rb", "a\rb",      "\n\n",   "\r\r\n",
      "x%%y",   "tail%",     "tail%5", "spaces and #$! below the percent sign\n"};
  for (const char *F : Formats) {
    CheckEverySize({F, false, 0, nullptr});
  }
}

}  // namespace
