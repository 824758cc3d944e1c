// 'g', 't' and 'r': an EFI_GUID, an EFI_TIME and an EFI_STATUS in their fixed
// text forms, built in the render buffer by a nested format call.
#include "print/engine.h"

namespace {

constexpr UINT8 NULL_GUID_TEXT[] = "<null guid>";
constexpr UINT8 NULL_TIME_TEXT[] = "<null time>";

constexpr UINT32 SUCCESS_TEXT_COUNT = 6;
constexpr UINT32 ERROR_TEXT_COUNT = 33;

// The status texts one after another, each with its terminator: success and
// the warnings (indexed by the status itself), then the errors (indexed by
// the error code less 1). 565 bytes and a 78-byte offset table, where slots
// of the longest text in each table took 843.
constexpr UINT8 STATUS_TEXTS[] =
    "Success\0"
    "Warning Unknown Glyph\0"
    "Warning Delete Failure\0"
    "Warning Write Failure\0"
    "Warning Buffer Too Small\0"
    "Warning Stale Data\0"
    "Load Error\0"
    "Invalid Parameter\0"
    "Unsupported\0"
    "Bad Buffer Size\0"
    "Buffer Too Small\0"
    "Not Ready\0"
    "Device Error\0"
    "Write Protected\0"
    "Out of Resources\0"
    "Volume Corrupt\0"
    "Volume Full\0"
    "No Media\0"
    "Media changed\0"
    "Not Found\0"
    "Access Denied\0"
    "No Response\0"
    "No mapping\0"
    "Time out\0"
    "Not started\0"
    "Already started\0"
    "Aborted\0"
    "ICMP Error\0"
    "TFTP Error\0"
    "Protocol Error\0"
    "Incompatible Version\0"
    "Security Violation\0"
    "CRC Error\0"
    "End of Media\0"
    "Reserved (29)\0"
    "Reserved (30)\0"
    "End of File\0"
    "Invalid Language\0"
    "Compromised Data";

constexpr UINT32 STATUS_TEXT_COUNT = SUCCESS_TEXT_COUNT + ERROR_TEXT_COUNT;

// Where each text starts, worked out when the engine is compiled: the low
// byte of each start, and the first texts that start at or past 256 and at
// or past 512, which give the high part (39 bytes where 16-bit starts took
// 78).
constexpr UINT32 StatusTextStart(UINT32 Index) {
  UINT32 Position = 0;
  for (; Index > 0; Index--) {
    while (STATUS_TEXTS[Position] != 0) {
      Position++;
    }
    Position++;
  }
  return Position;
}

constexpr UINT32 FirstStatusTextFrom(UINT32 Offset) {
  UINT32 Index = 0;
  while (Index < STATUS_TEXT_COUNT && StatusTextStart(Index) < Offset) {
    Index++;
  }
  return Index;
}

struct StatusOffsets {
  UINT8 Low[STATUS_TEXT_COUNT];
};

constexpr StatusOffsets FindStatusOffsets() {
  StatusOffsets Offsets{};
  for (UINT32 Index = 0; Index < STATUS_TEXT_COUNT; Index++) {
    Offsets.Low[Index] = (UINT8)StatusTextStart(Index);
  }
  return Offsets;
}

constexpr StatusOffsets STATUS_OFFSETS = FindStatusOffsets();
constexpr UINT32 STATUS_FROM_256 = FirstStatusTextFrom(256);
constexpr UINT32 STATUS_FROM_512 = FirstStatusTextFrom(512);
static_assert(sizeof(STATUS_TEXTS) == 565, "every status text and its terminator, once");
static_assert(sizeof(STATUS_TEXTS) <= 768, "three 256-byte ranges hold every start");

// Where text Index starts in STATUS_TEXTS.
constexpr UINT32 StatusTextOffset(UINT32 Index) {
  return STATUS_OFFSETS.Low[Index] +
         256 * ((Index >= STATUS_FROM_256 ? 1u : 0u) + (Index >= STATUS_FROM_512 ? 1u : 0u));
}
static_assert(StatusTextOffset(SUCCESS_TEXT_COUNT + 13) ==
                      StatusTextStart(SUCCESS_TEXT_COUNT + 13) &&
                  STATUS_TEXTS[StatusTextOffset(SUCCESS_TEXT_COUNT + 13)] == 'N',
              "error code 14 is \"Not Found\"");
constexpr bool EveryStatusOffsetHolds() {
  for (UINT32 Index = 0; Index < STATUS_TEXT_COUNT; Index++) {
    if (StatusTextOffset(Index) != StatusTextStart(Index)) {
      return false;
    }
  }
  return true;
}
static_assert(EveryStatusOffsetHolds(), "every text's start, from its low byte and range");

inline UINT32 ReadU16(const UINT8 *Bytes) { return Bytes[0] | ((UINT32)Bytes[1] << 8); }

// The upper-case hexadecimal digit of a value below 16: digits past 9 gain
// 7 more, from '0' + 10 to 'A', from the top bits of 9 - Digit; no table, so
// no address to relocate.
inline UINT8 HexDigitChar(UINT32 Digit) { return (UINT8)('0' + Digit + ((9 - Digit) >> 29)); }

// Writes Value (below 65536) in decimal from Out, with leading zeros to at
// least MinDigits digits, as "%0<MinDigits>d" gives it; returns the position
// after the last digit. The digits are made least significant first on the
// stack and copied out most significant first.
__attribute__((noinline)) UINT8 *WriteDecimal(UINT8 *Out, UINT32 Value, UINT32 MinDigits) {
  UINT8 Digits[8];
  UINT8 *Digit = Digits32(Digits, 10, Value);
  for (UINT32 Count = (UINT32)(Digit - Digits); Count < MinDigits; Count++) {
    *Out++ = '0';
  }
  for (; Digit != Digits; Digit--) {
    *Out++ = *Digit;
  }
  return Out;
}

}  // namespace

VOID RenderGuid(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Guid = (const UINT8 *)VA_ARG(Context->Arguments, VOID *);
  if (Guid == nullptr) {
    State->Text = NULL_GUID_TEXT;
    return;
  }
  // The text "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of Data1,
  // Data2, Data3 and the eight bytes of Data4 gives, written here without a
  // nested format call: every field is exactly as wide as its value, so the
  // text is the 16 bytes as two digits each, Data1 to Data3 most significant
  // byte first (byte I of the text is byte I ^ 3 of the record for the
  // first four, I ^ 1 for the next four), a '-' after text bytes 3, 5, 7
  // and 9. Read byte by byte: the record need not be aligned.
  constexpr UINT32 DASH_AFTER = (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9);
  UINT8 *Out = Context->RenderBuffer;
  State->Text = Out;
  for (UINT32 I = 0; I < 16; I++) {
    UINT32 Byte = Guid[I ^ (I < 4 ? 3 : I < 8 ? 1 : 0)];
    Out[0] = HexDigitChar(Byte >> 4);
    Out[1] = HexDigitChar(Byte & 0xF);
    Out += 2;
    if (((DASH_AFTER >> I) & 1) != 0) {
      *Out++ = '-';
    }
  }
  *Out = 0;
}

VOID RenderTime(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Time = (const UINT8 *)VA_ARG(Context->Arguments, VOID *);
  if (Time == nullptr) {
    State->Text = NULL_TIME_TEXT;
    return;
  }
  // The text "%02d/%02d/%04d  %02d:%02d" of Month, Day, Year, Hour and
  // Minute gives, written here without a nested format call. Each value is
  // at most 65535, so the text (at most 22 characters) fits the render
  // buffer. Field I takes the record's byte at offset (TIME_OFFSETS >> 4 * I) & 15
  // (offset 0: the 2-byte year, four digits) and ends with the character
  // (TIME_SEPARATORS >> 8 * I) & 0xFF, the third with two spaces.
  constexpr UINT32 TIME_OFFSETS = 0x54032;
  constexpr UINT32 TIME_SEPARATORS = '/' | ('/' << 8) | (' ' << 16) | ((UINT32)':' << 24);
  UINT8 *Out = Context->RenderBuffer;
  State->Text = Out;
  for (UINT32 I = 0;; I++) {
    UINT32 Offset = (TIME_OFFSETS >> (4 * I)) & 0xF;
    Out = Offset == 0 ? WriteDecimal(Out, ReadU16(Time), 4) : WriteDecimal(Out, Time[Offset], 2);
    if (I == 4) {
      break;
    }
    *Out++ = (UINT8)(TIME_SEPARATORS >> (8 * I));
    if (I == 2) {
      *Out++ = ' ';
    }
  }
  *Out = 0;
}

VOID RenderStatus(FormatContext *Context, DirectiveState *State) {
  EFI_STATUS Status = VA_ARG(Context->Arguments, UINT32);
  // The text's index: the status itself for success and the warnings, the
  // errors after them; one lookup for both.
  UINT32 Index = STATUS_TEXT_COUNT;
  if (EfiError(Status)) {
    UINT32 Code = Status & ~EFI_ERROR_BIT;
    if (Code - 1 < ERROR_TEXT_COUNT) {
      Index = SUCCESS_TEXT_COUNT + Code - 1;
    }
  } else if (Status < SUCCESS_TEXT_COUNT) {
    Index = Status;
  }
  if (Index < STATUS_TEXT_COUNT) {
    State->Text = STATUS_TEXTS + StatusTextOffset(Index);
    return;
  }
  // A status without a name: its eight upper-case hexadecimal digits, as
  // "%08X" gives them, written here without a nested format call.
  UINT8 *Out = Context->RenderBuffer + 8;
  *Out = 0;
  do {
    *--Out = HexDigitChar(Status & 0xF);
    Status >>= 4;
  } while (Out != Context->RenderBuffer);
  State->Text = Out;
}
