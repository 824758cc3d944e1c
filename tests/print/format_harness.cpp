/*
 * CheckRow turns one table row into many engine calls. It works out buffer sizes from the length
 * of the expected text, then runs each format and output width through CheckAtSize and
 * CheckCountOnly. Those two reach the engine through CallFormat and write into a GuardedBuffer, so
 * wrong text and stray bytes both show. Formats that end with a complete directive get one more
 * run between two known arguments. Argument slots and buffers are built afresh for each call, so
 * no run depends on an earlier one.
 */
#include "tests/print/format_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace print_test {

namespace {

// Both values must match the literals "5E11" and "E11D" that CheckRow expects around the text.
constexpr uint32_t LEADING_SENTINEL = 0x5E11;
constexpr uint32_t TRAILING_SENTINEL = 0xE11D;
// Read by a directive that takes more arguments than it was given.
constexpr uint32_t POISON = 0xDEADBEEF;

uint64_t PointerValue(const Arg &A) {
  return A.Kind == format_vectors::ArgKind::NullPointer ? 0 : (uint64_t)(uintptr_t)A.Blob;
}

// Any kind that is not a plain word counts as a pointer, so a new word-like ArgKind has to be
// added here.
bool IsPointer(const Arg &A) {
  return A.Kind != format_vectors::ArgKind::Word32 && A.Kind != format_vectors::ArgKind::Word64;
}

}  // namespace

uint32_t CallFormat(void *Buffer, uint32_t BufferSize, uint32_t ModeFlags, const void *Format,
                    const Args &Arguments) {
#if defined(__i386__)
  std::vector<uint32_t> Slots;
  for (const Arg &A : Arguments) {
    // A 64-bit value takes two slots, low half first: -5 becomes 0xFFFFFFFB, then 0xFFFFFFFF.
    if (A.Kind == format_vectors::ArgKind::Word64) {
      Slots.push_back((uint32_t)A.Value);
      Slots.push_back((uint32_t)(A.Value >> 32));
    } else {
      Slots.push_back(IsPointer(A) ? (uint32_t)PointerValue(A) : (uint32_t)A.Value);
    }
  }
  // The spare slots keep a directive that takes too much inside the vector. They go in before
  // data() is taken, since an insert may move the storage.
  Slots.insert(Slots.end(), 16, POISON);
  return FormatCore(Buffer, BufferSize, ModeFlags, Format, (VA_LIST)Slots.data());
#else
  // Every argument of the vectors is of integer class, and on x86-64 each
  // takes one 8-byte register or stack slot however wide it is, so passing
  // all of them as 64-bit values gives each directive what it reads.
  uint64_t A[16];
  for (auto &Slot : A) {
    Slot = POISON;
  }
  // EXPECT_LE does not end the function, so the loop below carries its own bound.
  EXPECT_LE(Arguments.size(), 16u);
  for (size_t I = 0; I < Arguments.size() && I < 16; I++) {
    A[I] = IsPointer(Arguments[I]) ? PointerValue(Arguments[I]) : Arguments[I].Value;
  }
  return FormatVariadic(Buffer, BufferSize, ModeFlags, Format, A[0], A[1], A[2], A[3], A[4], A[5],
                        A[6], A[7], A[8], A[9], A[10], A[11], A[12], A[13], A[14], A[15]);
#endif
}

std::vector<uint16_t> Widen(const char *Format) {
  std::vector<uint16_t> Wide;
  for (const char *P = Format; *P != 0; P++) {
    // Without the cast a signed char such as 0xE9 would widen to 0xFFE9.
    Wide.push_back((uint8_t)*P);
  }
  Wide.push_back(0);
  return Wide;
}

bool EndsInsideDirective(const char *Format) {
  for (const char *P = Format; *P != 0; P++) {
    if (*P != '%') {
      continue;
    }
    P++;
    // The test for 0 must come first, because strchr also finds the terminator of its string and
    // the loop would run past the end.
    while (*P != 0 && std::strchr("-+ ,lL.*0123456789", *P) != nullptr) {
      P++;
    }
    // Otherwise P stands on the conversion character and the outer loop steps over it, so the
    // second '%' of "%%" opens no new directive.
    if (*P == 0) {
      return true;
    }
  }
  return false;
}

std::string Decode(const uint8_t *Buffer, uint32_t Count, uint32_t CharSize) {
  std::string Text;
  for (uint32_t I = 0; I < Count; I++) {
    const uint8_t *Char = Buffer + I * CharSize;
    // In 1-byte text Char[1] is already the next character, so it is looked at only when CharSize
    // is 2.
    Text += (CharSize == 2 && Char[1] != 0) ? '?' : (char)Char[0];
  }
  return Text;
}

GuardedBuffer::GuardedBuffer(uint32_t Size, uint32_t CharSize)
    : Bytes(2 * GUARD + (size_t)Size * CharSize, PATTERN) {}

long GuardedBuffer::FirstTouched(size_t Used) const {
  for (size_t I = 0; I < Bytes.size(); I++) {
    // Used counts bytes, not characters; 0 demands that the whole buffer is intact as well as the
    // guards.
    if ((I < GUARD || I >= GUARD + Used) && Bytes[I] != PATTERN) {
      return (long)I - (long)GUARD;
    }
  }
  return -1;
}

namespace {

void CheckAtSize(const std::string &Expected, const void *Format, uint32_t ModeFlags, uint32_t Size,
                 const Args &Arguments) {
  uint32_t CharSize = (ModeFlags & FMT_OUT_2BYTE) != 0 ? 2 : 1;
  SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << ModeFlags << std::dec
                                  << ", buffer of " << Size);
  GuardedBuffer Out(Size, CharSize);
  // One place goes to the terminator: 7 characters into a buffer of 4 leave 3. Size must be at
  // least 1, or the subtraction wraps.
  uint32_t Want = std::min<uint32_t>((uint32_t)Expected.size(), Size - 1);
  uint32_t Got = CallFormat(Out.Data(), Size, ModeFlags, Format, Arguments);
  EXPECT_EQ(Got, Want);
  // Reading Want characters rather than Got keeps a wrong result from sending Decode past the
  // buffer.
  EXPECT_EQ(Decode(Out.Data(), Want, CharSize), Expected.substr(0, Want));
  const uint8_t *Terminator = Out.Data() + (size_t)Want * CharSize;
  EXPECT_TRUE(Terminator[0] == 0 && (CharSize == 1 || Terminator[1] == 0)) << "no terminator";
  EXPECT_EQ(Out.FirstTouched((size_t)(Want + 1) * CharSize), -1) << "byte written outside the text";
}

void CheckCountOnly(const std::string &Expected, const void *Format, uint32_t ModeFlags,
                    const Args &Arguments) {
  uint32_t Mode = ModeFlags | FMT_COUNT_ONLY;
  uint32_t CharSize = (ModeFlags & FMT_OUT_2BYTE) != 0 ? 2 : 1;
  SCOPED_TRACE(testing::Message() << "count-only, mode 0x" << std::hex << Mode);
  EXPECT_EQ(CallFormat(nullptr, 0, Mode, Format, Arguments), Expected.size());
  uint32_t Size = (uint32_t)Expected.size() + 4;
  GuardedBuffer Roomy(Size, CharSize);
  EXPECT_EQ(CallFormat(Roomy.Data(), Size, Mode, Format, Arguments), Expected.size());
  EXPECT_EQ(Roomy.FirstTouched(0), -1) << "count-only mode wrote";
  // A buffer that is given still limits the count to its size less one, so a single character of
  // room gives 0.
  GuardedBuffer One(1, CharSize);
  EXPECT_EQ(CallFormat(One.Data(), 1, Mode, Format, Arguments), 0u);
  EXPECT_EQ(One.FirstTouched(0), -1) << "count-only mode wrote";
}

}  // namespace

void CheckRow(const Row &Case) {
  SCOPED_TRACE(testing::Message() << "format \"" << Case.Format << "\"");
  const std::string Expected = Case.Expected;
  const std::vector<uint16_t> WideFormat = Widen(Case.Format);
  uint32_t Length = (uint32_t)Expected.size();
  std::vector<uint32_t> Sizes = {Length + 8, Length + 1, 1};
  // The short size cuts the text in the middle: a length of 7 gives 4, which keeps 3 characters.
  // Below 2 it would only repeat size 1.
  if (Length >= 2) {
    Sizes.push_back(Length / 2 + 1);
  }
  for (uint32_t OutMode : {0u, FMT_OUT_2BYTE}) {
    for (bool WideIn : {false, true}) {
      uint32_t Mode = OutMode | (WideIn ? FMT_FORMAT_2BYTE : 0);
      const void *Format = WideIn ? (const void *)WideFormat.data() : (const void *)Case.Format;
      for (uint32_t Size : Sizes) {
        CheckAtSize(Expected, Format, Mode, Size, Case.Arguments);
      }
      CheckCountOnly(Expected, Format, Mode, Case.Arguments);
    }
  }
  // A format that is cut off would swallow the '%' of the closing "%x": "%5" would turn into "%5%"
  // and a literal 'x'.
  if (!EndsInsideDirective(Case.Format)) {
    // Known arguments on both sides show a directive that takes too many or
    // too few argument bytes.
    std::string Wrapped = std::string("%x") + Case.Format + "%x";
    Args Arguments = {W32(LEADING_SENTINEL)};
    Arguments.insert(Arguments.end(), Case.Arguments.begin(), Case.Arguments.end());
    Arguments.push_back(W32(TRAILING_SENTINEL));
    SCOPED_TRACE("between sentinels");
    CheckAtSize("5E11" + Expected + "E11D", Wrapped.c_str(), 0, Length + 16, Arguments);
  }
}

}  // namespace print_test
