// Numeric conversions: 'd', 'u', 'x', 'X' and 'p'. Digits are built in the
// render buffer least significant first and read backwards by the output
// stage, so no reversal and no second buffer are needed.
#include "platform/arith.h"
#include "print/engine.h"

namespace {

constexpr CHAR8 DIGIT_CHARS[] = "0123456789ABCDEF";

}  // namespace

UINT8 *ValueToDigits(UINT8 *Buffer, UINT32 Radix, UINT64 Value) {
  Buffer[0] = 0;
  UINT8 *Position = Buffer;
  do {
    // One 64-by-32 division per digit, made of two 32-bit divisions: the
    // image has no 64-bit division helper.
    UINT32 Remainder;
    Value = DivU64x32Remainder(Value, Radix, &Remainder);
    *++Position = (UINT8)DIGIT_CHARS[Remainder];
  } while (Value != 0);
  return Position;
}

VOID RenderNumber(FormatContext *Context, DirectiveState *State, UINT32 Conversion) {
  UINT16 Flags = State->Flags;
  UINT64 Value;
  if (Conversion == 'p') {
    Flags &= (UINT16) ~(FMT_PLUS | FMT_SPACE | FMT_VALUE_64);
    Flags |= FMT_HEX | FMT_ZERO_FILL;
    // A pointer is never negative; on IA-32 it is one 4-byte slot.
    Value = (UINT64)(UINTN)VA_ARG(Context->Arguments, VOID *);
  } else {
    if (Conversion == 'u') {
      Flags &= (UINT16)~FMT_PLUS;
      Flags |= FMT_UNSIGNED;
    } else if (Conversion == 'x') {
      Flags |= FMT_HEX;
    } else if (Conversion == 'X') {
      Flags |= FMT_HEX | FMT_ZERO_FILL;
    }
    if ((Flags & FMT_VALUE_64) != 0) {
      Value = VA_ARG(Context->Arguments, UINT64);
    } else {
      Value = (UINT64)(INT64)(INT32)VA_ARG(Context->Arguments, UINT32);
    }
  }

  UINT32 SignChar = 0;
  if ((Flags & FMT_PLUS) != 0) {
    SignChar = '+';
  } else if ((Flags & FMT_SPACE) != 0) {
    SignChar = ' ';
  }
  BOOLEAN Grouping = (Flags & FMT_GROUP) != 0;
  UINT32 Radix;
  if ((Flags & FMT_HEX) != 0) {
    Grouping = FALSE;
    Radix = 16;
    // A 4-byte argument always counts as unsigned; hex is never negated.
    if ((Flags & FMT_VALUE_64) == 0) {
      Value &= 0xFFFFFFFFull;
    }
  } else {
    Radix = 10;
    if ((Flags & FMT_GROUP) != 0) {
      Flags &= (UINT16)~FMT_ZERO_FILL;
      State->Precision = 1;
    }
    if ((INT64)Value < 0 && (Flags & FMT_UNSIGNED) == 0) {
      SignChar = '-';
      Value = 0 - Value;
    } else if ((Flags & FMT_UNSIGNED) != 0 && (Flags & FMT_VALUE_64) == 0) {
      Value &= 0xFFFFFFFFull;
    }
  }

  UINT8 *MostSignificant = ValueToDigits(Context->RenderBuffer, Radix, Value);
  UINT32 Digits = (UINT32)(MostSignificant - Context->RenderBuffer);
  UINT32 Length;
  if (Value == 0 && State->Precision == 0) {
    State->Text = Context->RenderBuffer;
    Length = 0;
    State->GroupPhase = 0;
  } else {
    State->Text = MostSignificant;
    Length = Digits;
    // The first separator follows the leading group of Digits mod 3 digits.
    State->GroupPhase = (3 - Digits % 3) % 3;
  }
  if (Grouping && Length != 0) {
    Length += (Length - 1) / 3;
  }
  if (SignChar != 0) {
    // The sign is one character of the number, in length and precision.
    Length++;
    State->Precision++;
  }
  Flags |= FMT_DIGITS;
  // Zero fill to the width, unless a precision or '-' is given. A negative
  // width fills nothing, so it must not become a huge precision here.
  if ((Flags & (FMT_ZERO_FILL | FMT_WIDTH_SET)) == (FMT_ZERO_FILL | FMT_WIDTH_SET) &&
      (Flags & (FMT_PRECISION_SET | FMT_LEFT)) == 0 && State->Width > 0) {
    State->Precision = (UINT32)State->Width;
  }
  State->Flags = Flags;
  State->TextLength = Length;
  State->SignChar = SignChar;
  State->Grouping = Grouping;
}
