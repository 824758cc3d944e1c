// What a format asks of its argument list, read independently of the engine:
// the kind of every argument slot its directives take, in order, and every
// width or precision number written in the format. The harnesses use it to
// build an argument block that matches the format exactly, so that anything
// the engine reads beyond that block is the engine's mistake.
#pragma once

#include <cstdint>
#include <vector>

namespace fuzz {

enum class SlotKind : uint8_t {
  Star,      // '*': a signed 32-bit width or precision
  Number32,  // 'd' 'u' 'x' 'X' without 'l', and 'p'
  Number64,  // 'd' 'u' 'x' 'X' with 'l' or 'L': 8 bytes, low half first
  Char,      // 'c': low 16 bits are the character
  Status,    // 'r'
  Text8,     // 'a': pointer to a 1-byte text
  Text16,    // 's', 'S': pointer to a 2-byte text
  Guid,      // 'g': pointer to an EFI_GUID
  Time,      // 't': pointer to an EFI_TIME
};

struct FormatDemands {
  std::vector<SlotKind> Slots;
  std::vector<uint32_t> Numbers;  // width/precision numbers in the format, as read (32-bit wrap)
};

inline bool IsDigit(uint32_t C) { return C >= '0' && C <= '9'; }

// Chars: the format's characters, already masked to their width, without the
// terminator. Line ends need no special care here: the partner character a
// line end consumes is a carriage return or line feed, never a '%'.
inline FormatDemands ReadDemands(const std::vector<uint32_t> &Chars) {
  FormatDemands D;
  size_t I = 0;
  const size_t N = Chars.size();
  while (I < N) {
    if (Chars[I++] != '%') continue;
    bool Wide = false;
    while (I < N) {
      uint32_t C = Chars[I++];
      if (C == '-' || C == '+' || C == ' ' || C == ',' || C == '.') continue;
      if (C == 'l' || C == 'L') {
        Wide = true;
        continue;
      }
      if (C == '*') {
        D.Slots.push_back(SlotKind::Star);
        continue;
      }
      if (IsDigit(C)) {
        uint32_t Value = C - '0';
        while (I < N && IsDigit(Chars[I])) Value = Value * 10u + (Chars[I++] - '0');
        D.Numbers.push_back(Value);
        continue;
      }
      switch (C) {
        case 'd':
        case 'u':
        case 'x':
        case 'X': D.Slots.push_back(Wide ? SlotKind::Number64 : SlotKind::Number32); break;
        case 'p': D.Slots.push_back(SlotKind::Number32); break;
        case 'c': D.Slots.push_back(SlotKind::Char); break;
        case 'r': D.Slots.push_back(SlotKind::Status); break;
        case 'a': D.Slots.push_back(SlotKind::Text8); break;
        case 's':
        case 'S': D.Slots.push_back(SlotKind::Text16); break;
        case 'g': D.Slots.push_back(SlotKind::Guid); break;
        case 't': D.Slots.push_back(SlotKind::Time); break;
        default: break;  // '%', line ends and unknown characters take nothing
      }
      break;
    }
  }
  return D;
}

inline size_t SlotBytes(SlotKind K) { return K == SlotKind::Number64 ? 8 : 4; }

inline size_t BlockBytes(const FormatDemands &D) {
  size_t Bytes = 0;
  for (SlotKind K : D.Slots) Bytes += SlotBytes(K);
  return Bytes;
}

// A width or precision whose fill could reach tens of thousands of
// characters. Negative values (2^31 and up) give no fill, so they are fine.
inline bool HugeSize(uint32_t V) { return V >= 0x10000u && V < 0x80000000u; }

}  // namespace fuzz
