// Fuzzes FormatCore as the module runs it (IA-32). The input picks the
// format (1-byte, or 2-byte widened or taken as raw pairs), the mode flags,
// the buffer size and the contents of an arena of texts, GUIDs and times;
// the argument block is built to match the format's directives exactly, in
// an allocation of exactly that size, so an argument read too many is caught
// by AddressSanitizer. Every allocation handed to the engine is exact-size.
//
// Input layout: byte 0 mode bits, byte 1 buffer size, bytes 2..5 junk mode
// bits, then pieces separated by 0x00: the format, four 1-byte texts, four
// 2-byte texts (byte pairs), GUID bytes, time bytes; whatever follows the
// last piece feeds the argument values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/targets/directive_model.h"
#include "print/format.h"

static_assert(sizeof(void *) == 4, "the engine is fuzzed as the module runs: IA-32");

// The same engine built without coverage tracing (CMakeLists.txt): the
// reference texts and counts come from it, the call under test from the
// traced FormatCore.
extern "C" UINT32 PtRefFormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags,
                                  const VOID *Format, VA_LIST Arguments);

namespace {

using fuzz::FormatDemands;
using fuzz::SlotKind;

constexpr uint8_t PATTERN = 0xA5;
constexpr uint32_t GUARD_BYTES = 32;
// Characters of the reference buffer: texts that long are compared as cut.
constexpr uint32_t REF_CHARS = 4096;
constexpr uint32_t MODE_BITS = FMT_OUT_2BYTE | FMT_FORMAT_2BYTE | FMT_COUNT_ONLY;

[[noreturn]] void Fail(const char *What, int Line) {
  std::fprintf(stderr, "format_engine: property broken at line %d: %s\n", Line, What);
  std::abort();
}
#define CHECK(Cond)                     \
  do {                                  \
    if (!(Cond)) Fail(#Cond, __LINE__); \
  } while (0)

// Reads input bytes front to back; past the end it yields zeros.
struct Reader {
  const uint8_t *Data;
  size_t Size;
  size_t Pos = 0;
  uint8_t Byte() { return Pos < Size ? Data[Pos++] : 0; }
  uint32_t Word() {
    uint32_t V = 0;
    for (int I = 0; I < 4; ++I) V |= (uint32_t)Byte() << (8 * I);
    return V;
  }
  // The bytes up to the next 0x00 (consumed, not included).
  std::vector<uint8_t> Piece() {
    std::vector<uint8_t> P;
    while (Pos < Size && Data[Pos] != 0) P.push_back(Data[Pos++]);
    if (Pos < Size) ++Pos;
    return P;
  }
};

// An exact-size heap copy that frees itself.
struct Block {
  uint8_t *Bytes = nullptr;
  size_t Size = 0;
  explicit Block(size_t N) : Bytes((uint8_t *)std::malloc(N ? N : 1)), Size(N) {}
  Block(const Block &) = delete;
  Block(Block &&O) noexcept : Bytes(O.Bytes), Size(O.Size) { O.Bytes = nullptr; }
  ~Block() { std::free(Bytes); }
};

struct Arena {
  std::vector<Block> Text8;   // terminated 1-byte texts
  std::vector<Block> Text16;  // terminated 2-byte texts
  std::vector<uint32_t> Len8, Len16;
  std::vector<Block> Guids;  // 16 bytes each
  std::vector<Block> Times;  // sizeof(EFI_TIME) each
};

Block Text8Block(const std::vector<uint8_t> &P) {
  Block B(P.size() + 1);
  if (!P.empty()) std::memcpy(B.Bytes, P.data(), P.size());
  B.Bytes[P.size()] = 0;
  return B;
}

// Byte pairs as 2-byte characters, low byte first. Pieces hold no zero
// byte, so a high byte of 0x01 stands for 0x00: that way a pair can be any
// character but the terminator.
std::vector<uint16_t> Pairs(const std::vector<uint8_t> &P) {
  std::vector<uint16_t> U;
  for (size_t I = 0; I + 1 < P.size(); I += 2) {
    const uint8_t High = P[I + 1] == 0x01 ? 0 : P[I + 1];
    U.push_back((uint16_t)(P[I] | (High << 8)));
  }
  return U;
}

Block Text16Block(const std::vector<uint16_t> &U) {
  Block B((U.size() + 1) * 2);
  for (size_t I = 0; I < U.size(); ++I) {
    B.Bytes[2 * I] = (uint8_t)U[I];
    B.Bytes[2 * I + 1] = (uint8_t)(U[I] >> 8);
  }
  B.Bytes[2 * U.size()] = B.Bytes[2 * U.size() + 1] = 0;
  return B;
}

Block RecordBlock(const std::vector<uint8_t> &P, size_t Size, uint8_t Salt) {
  Block B(Size);
  for (size_t I = 0; I < Size; ++I) B.Bytes[I] = I < P.size() ? P[I] : (uint8_t)(I * 37 + Salt);
  return B;
}

uint32_t PointerSlot(const std::vector<Block> &Objects, const std::vector<uint32_t> *Lengths,
                     size_t CharSize, uint8_t Pick) {
  const size_t Count = Objects.size();
  if (Pick % (Count + 1) == Count) return 0;  // null
  const size_t K = Pick % (Count + 1);
  size_t Offset = 0;
  if (Lengths != nullptr) Offset = ((size_t)(Pick >> 3) % ((*Lengths)[K] + 1)) * CharSize;
  return (uint32_t)(uintptr_t)(Objects[K].Bytes + Offset);
}

int32_t StarValue(Reader &Values) {
  uint8_t B = Values.Byte();
  switch (B) {
    case 0xF0: return INT32_MIN;
    case 0xF1: return INT32_MAX;
    case 0xF2: return -1;
    case 0xF3: return 0x10000;
    case 0xF4: return INT32_MIN + 1;
    case 0xF5: return (int32_t)Values.Word();
    default: return (int32_t)B - 0x40;
  }
}

uint32_t StatusValue(Reader &Values) {
  uint8_t B = Values.Byte();
  if (B < 0x40) return B;
  if (B < 0x80) return 0x80000000u | (B - 0x40);
  return Values.Word();
}

// Builds the argument block for the format; Huge is set when a width or
// precision could make the text too long to compare whole.
Block BuildArguments(const FormatDemands &D, const Arena &A, Reader &Values, bool *Huge) {
  Block Args(fuzz::BlockBytes(D));
  size_t At = 0;
  auto Put32 = [&](uint32_t V) {
    std::memcpy(Args.Bytes + At, &V, 4);
    At += 4;
  };
  for (SlotKind K : D.Slots) {
    switch (K) {
      case SlotKind::Star: {
        int32_t V = StarValue(Values);
        if (fuzz::HugeSize((uint32_t)V)) *Huge = true;
        Put32((uint32_t)V);
        break;
      }
      case SlotKind::Number32: Put32(Values.Word()); break;
      case SlotKind::Number64:
        Put32(Values.Word());
        Put32(Values.Word());
        break;
      case SlotKind::Char: Put32(Values.Word()); break;
      case SlotKind::Status: Put32(StatusValue(Values)); break;
      case SlotKind::Text8: Put32(PointerSlot(A.Text8, &A.Len8, 1, Values.Byte())); break;
      case SlotKind::Text16: Put32(PointerSlot(A.Text16, &A.Len16, 2, Values.Byte())); break;
      case SlotKind::Guid: Put32(PointerSlot(A.Guids, nullptr, 1, Values.Byte())); break;
      case SlotKind::Time: Put32(PointerSlot(A.Times, nullptr, 1, Values.Byte())); break;
    }
  }
  for (uint32_t N : D.Numbers) {
    if (fuzz::HugeSize(N)) *Huge = true;
  }
  return Args;
}

// The engine's result and the buffer of Chars characters it wrote into.
struct Outcome {
  uint32_t Result;
  Block Bytes;
  bool operator==(const Outcome &O) const {
    return Result == O.Result && Bytes.Size == O.Bytes.Size &&
           std::memcmp(Bytes.Bytes, O.Bytes.Bytes, Bytes.Size) == 0;
  }
};

Outcome Run(const void *Format, uint32_t Flags, uint32_t Chars, const Block &Args) {
  const uint32_t CharSize = (Flags & FMT_OUT_2BYTE) ? 2 : 1;
  Block Out(Chars * CharSize);
  std::memset(Out.Bytes, PATTERN, Out.Size);
  const uint32_t Result = PtRefFormatCore(Out.Bytes, Chars, Flags, Format, (VA_LIST)Args.Bytes);
  return Outcome{Result, std::move(Out)};
}

uint32_t CountOnly(const void *Format, uint32_t Flags, const Block &Args) {
  return PtRefFormatCore(nullptr, 0, (Flags & ~FMT_COUNT_ONLY) | FMT_COUNT_ONLY, Format,
                         (VA_LIST)Args.Bytes);
}

bool Untouched(const uint8_t *P, size_t N) {
  for (size_t I = 0; I < N; ++I) {
    if (P[I] != PATTERN) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Reader In{Data, Size};
  const uint8_t Mode = In.Byte();
  const uint8_t SizeByte = In.Byte();
  const uint32_t Junk = In.Word() & ~MODE_BITS;

  const bool Out2 = Mode & 0x01;
  const bool Fmt2 = Mode & 0x02;
  const bool Fmt2Raw = Fmt2 && (Mode & 0x04);
  const bool CountMode = Mode & 0x08;
  const bool NullBuffer = Mode & 0x10;
  const bool NullFormat = Mode & 0x20;
  uint32_t BufferSize;
  switch (Mode >> 6) {
    case 0: BufferSize = SizeByte; break;
    case 1: BufferSize = SizeByte % 8; break;
    case 2: BufferSize = 256u + SizeByte; break;
    default: BufferSize = SizeByte == 0xFF ? 0xFFFFFFFFu : FORMAT_MAX_CHARS + 1 + SizeByte; break;
  }

  // The format as characters, and as the engine reads it.
  const std::vector<uint8_t> FormatPiece = In.Piece();
  std::vector<uint32_t> Chars;
  if (Fmt2Raw) {
    for (uint16_t U : Pairs(FormatPiece)) Chars.push_back(U);
  } else {
    for (uint8_t B : FormatPiece) Chars.push_back(B);
  }
  bool Narrow = true;  // every character below 0x100
  for (uint32_t C : Chars) Narrow = Narrow && C < 0x100;
  std::vector<uint8_t> Narrowed(Chars.begin(), Chars.end());
  std::vector<uint16_t> Widened(Chars.begin(), Chars.end());
  Block Format8 = Text8Block(Narrowed);
  Block Format16 = Text16Block(Widened);
  const void *Format = Fmt2 ? (const void *)Format16.Bytes : (const void *)Format8.Bytes;
  const uint32_t FormatFlag = Fmt2 ? FMT_FORMAT_2BYTE : 0;

  Arena A;
  for (int I = 0; I < 4; ++I) {
    std::vector<uint8_t> P = In.Piece();
    A.Len8.push_back((uint32_t)P.size());
    A.Text8.push_back(Text8Block(P));
  }
  for (int I = 0; I < 4; ++I) {
    std::vector<uint16_t> U = Pairs(In.Piece());
    A.Len16.push_back((uint32_t)U.size());
    A.Text16.push_back(Text16Block(U));
  }
  std::vector<uint8_t> GuidBytes = In.Piece(), TimeBytes = In.Piece();
  A.Guids.push_back(RecordBlock(GuidBytes, 16, 0x11));
  A.Guids.push_back(RecordBlock({}, 16, 0x5A));
  A.Times.push_back(RecordBlock(TimeBytes, sizeof(EFI_TIME), 0x03));
  A.Times.push_back(RecordBlock({0xE7, 0x07, 12, 25, 14, 37}, sizeof(EFI_TIME), 0));

  bool Huge = false;
  const FormatDemands D = fuzz::ReadDemands(Chars);
  Block Args = BuildArguments(D, A, In, &Huge);

  // References: the whole text (as far as REF_CHARS holds it) in both output
  // widths, and its count. A reference buffer holds the counted text with
  // two characters to spare, so a text longer than its count still shows
  // (and most buffers stay small, which keeps the run fast); with a huge
  // width or precision the count is not compared, and the buffer is
  // REF_CHARS.
  const uint32_t Count1 = CountOnly(Format, FormatFlag, Args);
  const uint32_t Count2 = CountOnly(Format, FormatFlag | FMT_OUT_2BYTE, Args);
  const uint32_t Counted = Count1 > Count2 ? Count1 : Count2;
  const uint32_t RefChars = !Huge && Counted < REF_CHARS - 2 ? Counted + 2 : REF_CHARS;
  const Outcome Ref1 = Run(Format, FormatFlag, RefChars, Args);
  const Outcome Ref2 = Run(Format, FormatFlag | FMT_OUT_2BYTE, RefChars, Args);
  CHECK(Ref1.Result <= RefChars - 1);
  CHECK(Ref1.Result == Ref2.Result);
  for (uint32_t I = 0; I < Ref1.Result; ++I) CHECK(Ref1.Bytes.Bytes[I] == Ref2.Bytes.Bytes[2 * I]);
  CHECK(Ref1.Bytes.Bytes[Ref1.Result] == 0);
  CHECK(Ref2.Bytes.Bytes[2 * Ref2.Result] == 0 && Ref2.Bytes.Bytes[2 * Ref2.Result + 1] == 0);
  if (!Huge) {
    CHECK(Count1 == Count2);
    CHECK(Ref1.Result == (Count1 < RefChars ? Count1 : RefChars - 1));
  }

  // The same characters as a format of the other width give the same text.
  if (Narrow) {
    const void *Other = Fmt2 ? (const void *)Format8.Bytes : (const void *)Format16.Bytes;
    const Outcome Swapped = Run(Other, FormatFlag ^ FMT_FORMAT_2BYTE, RefChars, Args);
    CHECK(Swapped == Ref1);
  }
  // Bits outside the three mode flags change nothing.
  {
    const Outcome Noisy = Run(Format, FormatFlag | Junk, RefChars, Args);
    CHECK(Noisy == Ref1);
  }

  // The call under test, once into an exact-size buffer (AddressSanitizer
  // sees any stray byte) and once into a buffer between guard bytes.
  const uint32_t Flags = FormatFlag | (Out2 ? FMT_OUT_2BYTE : 0) | (CountMode ? FMT_COUNT_ONLY : 0);
  const uint32_t CharSize = Out2 ? 2 : 1;
  const bool Rejected = (BufferSize != 0 && !CountMode && NullBuffer) || NullFormat ||
                        BufferSize > FORMAT_MAX_CHARS || (!CountMode && BufferSize == 0);
  // A rejected size above the limit gets a small buffer: writing anything
  // into it is the fault being looked for.
  const uint32_t HeldChars = BufferSize > FORMAT_MAX_CHARS ? 8 : BufferSize;
  const size_t HeldBytes = (size_t)HeldChars * CharSize;
  Block Exact(HeldBytes);
  Block Guarded(HeldBytes + 2 * GUARD_BYTES);
  std::memset(Exact.Bytes, PATTERN, HeldBytes);
  std::memset(Guarded.Bytes, PATTERN, Guarded.Size);
  const void *CallFormat = NullFormat ? nullptr : Format;
  const uint32_t R1 = FormatCore(NullBuffer ? nullptr : Exact.Bytes, BufferSize, Flags | Junk,
                                 CallFormat, (VA_LIST)Args.Bytes);
  const uint32_t R2 = FormatCore(NullBuffer ? nullptr : Guarded.Bytes + GUARD_BYTES, BufferSize,
                                 Flags, CallFormat, (VA_LIST)Args.Bytes);
  CHECK(R1 == R2);
  CHECK(Untouched(Guarded.Bytes, GUARD_BYTES));
  CHECK(Untouched(Guarded.Bytes + GUARD_BYTES + HeldBytes, GUARD_BYTES));
  CHECK(std::memcmp(Exact.Bytes, Guarded.Bytes + GUARD_BYTES, HeldBytes) == 0);
  const uint8_t *Got = Exact.Bytes;

  if (Rejected) {
    CHECK(R1 == 0);
    CHECK(Untouched(Got, HeldBytes));
  } else if (CountMode) {
    CHECK(Untouched(Got, HeldBytes));
    if (!NullBuffer && BufferSize == 1) {
      CHECK(R1 == 0);
    } else if (!Huge) {
      CHECK(R1 == Count1);
    }
  } else {
    const Outcome &Ref = Out2 ? Ref2 : Ref1;
    const uint32_t Expected = Ref.Result < BufferSize - 1 ? Ref.Result : BufferSize - 1;
    CHECK(R1 == Expected);
    // The text is the start of the whole text, then the terminator, and
    // nothing after it is touched.
    CHECK(std::memcmp(Got, Ref.Bytes.Bytes, (size_t)R1 * CharSize) == 0);
    for (uint32_t I = 0; I < CharSize; ++I) CHECK(Got[R1 * CharSize + I] == 0);
    CHECK(Untouched(Got + (R1 + 1) * CharSize, HeldBytes - (R1 + 1) * CharSize));
  }
  return 0;
}
