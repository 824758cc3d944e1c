// The frame of the engine: validation, literal text and line ends,
// truncation, character widths, count-only mode and the size limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "print/engine.h"
#include "tests/print/format_harness.h"

namespace print_test {
namespace {

// A '\n' joins with a '\r' directly before or after it into one line end, and a lone '\r' passes
// through. Pairs are taken from the left: "\n\r\n" is the pair "\n\r" and then a single '\n', so
// two line ends come out.
TEST(FormatFrame, LiteralTextAndLineEnds) {
  const Row Rows[] = {
      {"PD Reset\r\n", "PD Reset\n", {}}, {"", "", {}},
      {"abcdefg", "abcdefg", {}},         {"a\r\nb", "a\n\rb", {}},
      {"a\r\nb", "a\r\nb", {}},           {"a\rb", "a\rb", {}},
      {"\r\n\r\n", "\n\n", {}},           {"\r\r\n", "\r\r\n", {}},
      {"\r\n\r\n", "\n\r\n", {}},         {"a\r", "a\r", {}},
      {"\r\n\r\n", "\r\n\n\r", {}},
  };
  for (const Row &R : Rows) {
    CheckRow(R);
  }
}

TEST(FormatFrame, TextLongerThanBuffer_IsCutAndTerminated) {
  struct Case {
    const char *Format;
    // Size includes the terminator, so 5 leaves room for "abcd".
    uint32_t Size;
    const char *Expected;
  };
  const Case Cases[] = {
      {"abcdefg", 5, "abcd"}, {"a\n", 3, "a\r"},  // the line end is cut in the middle
      {"abc\n", 4, "abc"},  // a full buffer stops the scan before the line end
      {"abcdefg", 1, ""},     {"ab", 2, "a"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    GuardedBuffer Out(C.Size, 1);
    uint32_t Got = FormatVariadic(Out.Data(), C.Size, 0, C.Format);
    EXPECT_EQ(Got, std::strlen(C.Expected));
    EXPECT_STREQ((const char *)Out.Data(), C.Expected);
    EXPECT_EQ(Out.FirstTouched(std::strlen(C.Expected) + 1), -1);
  }
}

// A format of Length characters 'x' with its terminator, 1- or 2-byte.
std::vector<uint8_t> LongFormat(uint32_t Length, uint32_t CharSize) {
  // Zero filling supplies the terminator and, for 2-byte text, the high byte of each character, so
  // the loop sets low bytes only.
  std::vector<uint8_t> Format((size_t)(Length + 1) * CharSize, 0);
  for (uint32_t I = 0; I < Length; I++) {
    Format[(size_t)I * CharSize] = 'x';
  }
  return Format;
}

// A rejected call returns 0 and writes nothing, not even a terminator. Count-only mode lifts the
// need for a buffer but not the limits on format and size, which is why several rows repeat with
// that flag.
TEST(FormatFrame, RejectedArguments_GiveZeroAndLeaveBufferAlone) {
  const std::vector<uint8_t> TooLong8 = LongFormat(FORMAT_MAX_CHARS + 1, 1);
  const std::vector<uint8_t> TooLong16 = LongFormat(FORMAT_MAX_CHARS + 1, 2);
  struct Case {
    const char *Name;
    bool NullBuffer;
    uint32_t Size;
    uint32_t Mode;
    const void *Format;
  };
  const Case Cases[] = {
      {"null buffer", true, 10, 0, "abc"},
      {"null format", false, 10, 0, nullptr},
      {"null format, count-only", false, 10, FMT_COUNT_ONLY, nullptr},
      {"null format, count-only without buffer", true, 0, FMT_COUNT_ONLY, nullptr},
      {"buffer of 1,000,001", false, FORMAT_MAX_CHARS + 1, 0, "abc"},
      {"buffer of 1,000,001, 2-byte output", false, FORMAT_MAX_CHARS + 1, FMT_OUT_2BYTE, "abc"},
      {"buffer of 1,000,001, count-only", false, FORMAT_MAX_CHARS + 1, FMT_COUNT_ONLY, "abc"},
      {"format of 1,000,001", false, 10, 0, TooLong8.data()},
      {"format of 1,000,001, count-only", false, 10, FMT_COUNT_ONLY, TooLong8.data()},
      {"2-byte format of 1,000,001", false, 10, FMT_FORMAT_2BYTE, TooLong16.data()},
      {"buffer size 0", false, 0, 0, "abc"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // These 32 bytes are far fewer than the sizes some rows claim, so the engine has to refuse
    // before its first write.
    GuardedBuffer Out(16, 2);
    void *Buffer = C.NullBuffer ? nullptr : Out.Data();
    EXPECT_EQ(FormatVariadic(Buffer, C.Size, C.Mode, C.Format), 0u);
    EXPECT_EQ(Out.FirstTouched(0), -1);
  }
}

// Counterpart of the rejection test: exactly FORMAT_MAX_CHARS is still allowed, for the format and
// for the buffer.
TEST(FormatFrame, LargestFormatAndBuffer_AreAccepted) {
  for (uint32_t CharSize : {1u, 2u}) {
    SCOPED_TRACE(CharSize);
    const std::vector<uint8_t> Format = LongFormat(FORMAT_MAX_CHARS, CharSize);
    uint32_t FormatMode = CharSize == 2 ? FMT_FORMAT_2BYTE : 0;
    EXPECT_EQ(FormatVariadic(nullptr, 0, FormatMode | FMT_COUNT_ONLY, Format.data()),
              FORMAT_MAX_CHARS);
    // Room for the largest 2-byte output and one character more, so that the byte after the
    // terminator can be checked at either width.
    std::vector<uint8_t> Buffer((size_t)FORMAT_MAX_CHARS * 2 + 2, 0xA5);
    uint32_t OutMode = CharSize == 2 ? FMT_OUT_2BYTE : 0;
    // The format is as long as the buffer, so the terminator costs the last 'x' and the result is
    // one less.
    EXPECT_EQ(FormatVariadic(Buffer.data(), FORMAT_MAX_CHARS, FormatMode | OutMode, Format.data()),
              FORMAT_MAX_CHARS - 1);
    size_t End = (size_t)(FORMAT_MAX_CHARS - 1) * CharSize;
    EXPECT_EQ(Buffer[End - CharSize], 'x');
    EXPECT_EQ(Buffer[End], 0);
    EXPECT_EQ(Buffer[End + CharSize], 0xA5);
  }
}

// None of these bits may select 2-byte text or count-only mode. The call acts like mode 0: "42"
// and a two-character line end make 4.
TEST(FormatFrame, OtherModeBits_AreIgnored) {
  char Out[32];
  EXPECT_EQ(FormatVariadic(Out, sizeof Out, 0x8000801Fu, "%d\n", 42), 4u);
  EXPECT_STREQ(Out, "42\r\n");
}

TEST(FormatFrame, TwoByteOutput_UsesTwoBytesPerCharacterAndTerminator) {
  // 300 characters into 255: 254 of them and a 2-byte terminator, 510 bytes.
  std::string Long(300, 'y');
  GuardedBuffer Out(255, 2);
  EXPECT_EQ(FormatVariadic(Out.Data(), 255, FMT_OUT_2BYTE, Long.c_str()), 254u);
  EXPECT_EQ(Decode(Out.Data(), 254, 2), std::string(254, 'y'));
  EXPECT_EQ(Out.Data()[508], 0);
  EXPECT_EQ(Out.Data()[509], 0);
  // The 510 bytes are the entire buffer, so this check watches the guards alone.
  EXPECT_EQ(Out.FirstTouched(510), -1);
}

// Index counts characters, low byte first: index 2 reads bytes 4 and 5. Going byte by byte needs
// no alignment of the buffer.
uint32_t Char16At(const uint8_t *Buffer, uint32_t Index) {
  return Buffer[2 * Index] | (Buffer[2 * Index + 1] << 8);
}

TEST(FormatFrame, CharacterWidths_KeepLowByteOrWidenWithZero) {
  // One character from each source: the format itself, %c, 2-byte text through %s and 1-byte text
  // through %a.
  const uint16_t WideFormat[] = {0x0141, '%', 'c', '%', 's', '%', 'a', 0};
  const uint16_t Smiley[] = {0x263A, 'b', 0};
  const char Accented[] = "\xE9";
  {
    GuardedBuffer Out(16, 1);
    EXPECT_EQ(
        FormatVariadic(Out.Data(), 16, FMT_FORMAT_2BYTE, WideFormat, 0x0142, Smiley, Accented), 5u);
    // 1-byte output drops the high byte, so 0x0141 becomes 0x41 and 0x263A becomes 0x3A.
    const uint8_t Want[] = {0x41, 0x42, 0x3A, 'b', 0xE9, 0};
    EXPECT_EQ(std::memcmp(Out.Data(), Want, sizeof Want), 0);
  }
  {
    GuardedBuffer Out(16, 2);
    EXPECT_EQ(FormatVariadic(Out.Data(), 16, FMT_FORMAT_2BYTE | FMT_OUT_2BYTE, WideFormat, 0x0142,
                             Smiley, Accented),
              5u);
    // 2-byte output keeps full values, and 0xE9 from 1-byte text must become 0x00E9 without sign
    // extension. The sixth entry is the terminator.
    const uint32_t Want[] = {0x0141, 0x0142, 0x263A, 'b', 0x00E9, 0};
    for (uint32_t I = 0; I < 6; I++) {
      EXPECT_EQ(Char16At(Out.Data(), I), Want[I]) << "character " << I;
    }
  }
}

TEST(FormatFrame, CountOnly_CountsTheWholeText) {
  struct Case {
    const char *Format;
    Args Arguments;
    uint32_t Mode;
    // Characters of the full text without the terminator: "PD Reset" has 8 and its line end adds
    // 2, giving 10.
    uint32_t Count;
  };
  // Three fields of 2,147,483,647 add up to more than 32 bits hold, so the count stays at
  // 0xFFFFFFFF. Two of them make 4,294,967,294, which would fit, but with 2-byte output the
  // ceiling is half as high, 0x7FFFFFFF.
  const Case Cases[] = {
      {"PD Reset\n", {}, FMT_COUNT_ONLY, 10},
      {"%2a", {Text("abcde")}, FMT_COUNT_ONLY, 5},  // a narrow width adds nothing
      {"%2147483647d", {W32(1)}, FMT_COUNT_ONLY, 2147483647u},
      {"%.2147483647d", {W32(1)}, FMT_COUNT_ONLY, 2147483647u},
      // the sign widens the field by one beyond 2^31 - 1
      {"%+.2147483647d", {W32(1)}, FMT_COUNT_ONLY, 2147483648u},
      {"%*d", {W32(0x80000000u), W32(5)}, FMT_COUNT_ONLY, 1},
      {"%-*d", {W32(0x80000001u), W32(5)}, FMT_COUNT_ONLY, 1},
      {"%0*d", {W32(0x80000000u), W32(5)}, FMT_COUNT_ONLY, 1},
      // A count beyond 32 bits stays at the largest value instead of wrapping.
      {"%*d%*d%*d",
       {W32(0x7FFFFFFF), W32(1), W32(0x7FFFFFFF), W32(1), W32(0x7FFFFFFF), W32(1)},
       FMT_COUNT_ONLY,
       0xFFFFFFFFu},
      {"%*d%*d",
       {W32(0x7FFFFFFF), W32(1), W32(0x7FFFFFFF), W32(1)},
       FMT_COUNT_ONLY | FMT_OUT_2BYTE,
       0x7FFFFFFFu},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Format);
    EXPECT_EQ(CallFormat(nullptr, 0, C.Mode, C.Format, C.Arguments), C.Count);
    // A null buffer with a size is no buffer in count-only mode.
    EXPECT_EQ(CallFormat(nullptr, 7, C.Mode, C.Format, C.Arguments), C.Count);
  }
}

TEST(FormatFrame, HugeFills_StopAtTheBuffer) {
  // Expected holds the text as already cut to 9 characters. CheckRow derives its sizes from the
  // full text, so these rows call the engine directly.
  const Row Rows[] = {
      {"         ", "%2147483647d", {W32(1)}},
      {"000000000", "%.2147483647d", {W32(1)}},
      {"         ", "%.2147483647a", {Text("ab")}},
      {"ab       ", "%-2147483647a", {Text("ab")}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Format);
    GuardedBuffer Out(10, 1);
    EXPECT_EQ(CallFormat(Out.Data(), 10, 0, R.Format, R.Arguments), 9u);
    EXPECT_STREQ((const char *)Out.Data(), R.Expected);
    EXPECT_EQ(Out.FirstTouched(10), -1);
  }
}

// The fill stops at Count or at the end of the space, whichever comes first, and returns the
// position after the last character written. Zero and negative counts write nothing. Ten bytes
// hold five 2-byte characters, so a count of 9 gives 5.
TEST(FormatFrame, FillOutput_WritesCountCharactersBeforeEnd) {
  struct Case {
    INT32 Count;
    uint32_t EndAt;  // bytes from the start
    uint32_t CharSize;
    uint32_t Written;  // characters
  };
  const Case Cases[] = {
      {3, 10, 1, 3}, {3, 2, 1, 2},  {0, 10, 1, 0}, {-5, 10, 1, 0}, {INT32(0x80000000), 10, 1, 0},
      {3, 10, 2, 3}, {9, 10, 2, 5}, {1, 0, 1, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Count << " to " << C.EndAt << " by " << C.CharSize);
    // Sized in bytes for both widths: no row ends beyond byte 10, so an overrun lands on pattern
    // bytes.
    GuardedBuffer Out(16, 1);
    UINT8 *Start = Out.Data();
    // The two bytes of 0x1234 differ, which shows that 1-byte output takes the low one and 2-byte
    // output stores it first.
    UINT8 *End = FillOutput(Start, Start + C.EndAt, C.Count, 0x1234, C.CharSize);
    EXPECT_EQ(End - Start, (long)(C.Written * C.CharSize));
    for (uint32_t I = 0; I < C.Written; I++) {
      EXPECT_EQ(Start[I * C.CharSize], 0x34);
      if (C.CharSize == 2) {
        EXPECT_EQ(Start[I * 2 + 1], 0x12);
      }
    }
    EXPECT_EQ(Out.FirstTouched(C.Written * C.CharSize), -1);
  }
}

TEST(FormatFrame, BoundedLength_StopsAtTheLimit) {
  EXPECT_EQ(BoundedLength8(nullptr), 0u);
  EXPECT_EQ(BoundedLength16(nullptr), 0u);
  EXPECT_EQ(BoundedLength8(""), 0u);
  EXPECT_EQ(BoundedLength8("abc"), 3u);
  // A 2-byte text at an odd address.
  const uint8_t Odd[] = {0xFF, 'a', 0, 0x00, 0x01, 0, 0};
  // The characters are 0x0061 and 0x0100. The second has a zero low byte, so the scan must test
  // both bytes before it takes a character for the terminator.
  EXPECT_EQ(BoundedLength16((const CHAR16 *)(Odd + 1)), 2u);
  // No terminator within reach: the scan ends after 1,000,001 characters.
  std::vector<uint8_t> Long((size_t)(FORMAT_MAX_CHARS + 2) * 2, 'x');
  // A result one above the maximum lets a caller tell a text that is too long from one of exactly
  // the largest length.
  EXPECT_EQ(BoundedLength8((const CHAR8 *)Long.data()), FORMAT_MAX_CHARS + 1);
  EXPECT_EQ(BoundedLength16((const CHAR16 *)Long.data()), FORMAT_MAX_CHARS + 1);
  // With the terminator at index FORMAT_MAX_CHARS the text has just the largest accepted length.
  Long[FORMAT_MAX_CHARS] = 0;
  EXPECT_EQ(BoundedLength8((const CHAR8 *)Long.data()), FORMAT_MAX_CHARS);
}

}  // namespace
}  // namespace print_test
