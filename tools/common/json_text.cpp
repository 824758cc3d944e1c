/*
 * Checks text for UTF-8 and converts what is not. SequenceLength judges one sequence at a time;
 * IsUtf8 stops at the first failure, while Utf8OrLatin1 converts a single bad byte and tries again
 * at the next. HexText keeps the exact bytes, which the converted text alone cannot give back.
 */
#include "tools/common/json_text.h"

#include <cstdint>

namespace pulsetrail {

namespace {

// The length of the well-formed UTF-8 sequence starting at Text[At], or 0.
size_t SequenceLength(std::string_view Text, size_t At) {
  auto Byte = [&](size_t I) { return static_cast<uint8_t>(Text[I]); };
  const uint8_t B = Byte(At);
  if (B < 0x80) return 1;
  size_t Length;
  uint8_t Low = 0x80, High = 0xBF;  // the range of the second byte
  if (B >= 0xC2 && B <= 0xDF) {
    Length = 2;
  } else if (B >= 0xE0 && B <= 0xEF) {
    Length = 3;
    if (B == 0xE0) Low = 0xA0;   // overlong below U+0800
    if (B == 0xED) High = 0x9F;  // U+D800-DFFF, the surrogates
  } else if (B >= 0xF0 && B <= 0xF4) {
    Length = 4;
    if (B == 0xF0) Low = 0x90;   // overlong below U+10000
    if (B == 0xF4) High = 0x8F;  // above U+10FFFF
  } else {
    // 0x80-0xC1 and 0xF5-0xFF start no sequence; 0xC0 and 0xC1 could begin only overlong forms.
    return 0;
  }
  // Comes before the later bytes are read, so a sequence cut off by the end of Text is refused
  // without reading past it.
  if (At + Length > Text.size()) return 0;
  if (Byte(At + 1) < Low || Byte(At + 1) > High) return 0;
  for (size_t I = 2; I < Length; ++I) {
    if (Byte(At + I) < 0x80 || Byte(At + I) > 0xBF) return 0;
  }
  return Length;
}

}  // namespace

bool IsUtf8(std::string_view Text) {
  for (size_t At = 0; At < Text.size();) {
    size_t N = SequenceLength(Text, At);
    if (N == 0) return false;
    At += N;
  }
  return true;
}

std::string Utf8OrLatin1(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size() + Text.size() / 2);
  for (size_t At = 0; At < Text.size();) {
    size_t N = SequenceLength(Text, At);
    if (N > 0) {
      Out.append(Text.substr(At, N));
      At += N;
    } else {
      const uint8_t B = static_cast<uint8_t>(Text[At++]);  // >= 0x80: two bytes in UTF-8
      // 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      Out += static_cast<char>(0xC0 | B >> 6);
      Out += static_cast<char>(0x80 | (B & 0x3F));
    }
  }
  return Out;
}

std::string HexText(std::string_view Bytes) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (char C : Bytes) {
    const uint8_t B = static_cast<uint8_t>(C);
    Out += DIGITS[B >> 4];
    Out += DIGITS[B & 0xF];
  }
  return Out;
}

}  // namespace pulsetrail
