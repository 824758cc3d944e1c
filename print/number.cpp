// Numeric conversions: 'd', 'u', 'x', 'X' and 'p'. Digits are built in the
// render buffer least significant first and read backwards by the output
// stage, so no reversal and no second buffer are needed.
#include "platform/arith.h"
#include "print/engine.h"

UINT8 *Digits32(UINT8 *Position, UINT32 Radix, UINT32 Value) {
  if (Radix == 16) {
    // A hexadecimal digit is a group of four bits: shifting them out gives
    // the digits that dividing by 16 would.
    do {
      *++Position = HexDigitChar(Value & 0xF);
      Value >>= 4;
    } while (Value != 0);
  } else {
    // Radix 10: a constant divisor lets the compiler divide by multiplying.
    do {
      UINT32 Quotient = Value / 10;
      *++Position = (UINT8)('0' + (Value - Quotient * 10));
      Value = Quotient;
    } while (Value != 0);
  }
  return Position;
}

UINT8 *ValueToDigits(UINT8 *Buffer, UINT32 Radix, UINT64 Value) {
  Buffer[0] = 0;
  UINT8 *Position = Buffer;
  // One 64-by-32 division per digit, made of two 32-bit divisions (the
  // image has no 64-bit division helper), while the value needs its upper
  // half; 32-bit divisions after that.
  while ((Value >> 32) != 0) {
    UINT32 Remainder;
    Value = DivU64x32Remainder(Value, Radix, &Remainder);
    *++Position = HexDigitChar(Remainder);
  }
  return Digits32(Position, Radix, (UINT32)Value);
}

VOID RenderNumber(FormatContext *Context, DirectiveState *State, UINT32 Conversion) {
  UINT16 Flags = State->Flags;
  if (Conversion == 'p') {
    Flags &= (UINT16) ~(FMT_PLUS | FMT_SPACE | FMT_VALUE_64);
    Flags |= FMT_HEX | FMT_ZERO_FILL;
  } else if (Conversion == 'u') {
    Flags &= (UINT16)~FMT_PLUS;
    Flags |= FMT_UNSIGNED;
  } else if (Conversion == 'x') {
    Flags |= FMT_HEX;
  } else if (Conversion == 'X') {
    Flags |= FMT_HEX | FMT_ZERO_FILL;
  }

  UINT32 SignChar = 0;
  if ((Flags & FMT_PLUS) != 0) {
    SignChar = '+';
  } else if ((Flags & FMT_SPACE) != 0) {
    SignChar = ' ';
  }
  // Hexadecimal numbers are never negated and never get separators; a
  // decimal one is signed unless it is "%u".
  UINT32 Radix = 16;
  BOOLEAN Signed = FALSE;
  if ((Flags & FMT_HEX) != 0) {
    Flags &= (UINT16)~FMT_GROUP;
  } else {
    Radix = 10;
    Signed = (Flags & FMT_UNSIGNED) == 0;
    if ((Flags & FMT_GROUP) != 0) {
      Flags &= (UINT16)~FMT_ZERO_FILL;
      State->Precision = 1;
    }
  }

  // Take the argument (a signed 4-byte one widened with its sign) and
  // settle the sign.
  UINT64 Value;
  if (sizeof(VOID *) > sizeof(UINT32) && Conversion == 'p') {
    // A pointer wider than a 4-byte slot (not on IA-32, where it is one
    // and is read below with 'p''s cleared 64-bit flag).
    Value = (UINT64)(UINTN)VA_ARG(Context->Arguments, VOID *);
  } else if ((Flags & FMT_VALUE_64) != 0) {
    Value = VA_ARG(Context->Arguments, UINT64);
  } else {
    UINT32 Slot = NextArgument32(Context);
    Value = Signed ? (UINT64)(INT64)(INT32)Slot : Slot;
  }
  if (Signed && (INT64)Value < 0) {
    // The magnitude; for the most negative value the same bits, whose
    // unsigned reading is its magnitude.
    SignChar = '-';
    Value = 0 - Value;
  }
  UINT8 *Buffer = Context->RenderBuffer;
  UINT8 *Text = ValueToDigits(Buffer, Radix, Value);
  // Zero at a precision of 0 shows no digit: its one digit, '0', is
  // dropped (read from the buffer, so the value need not be kept).
  if (State->Precision == 0 && Text == Buffer + 1 && Buffer[1] == '0') {
    Text = Buffer;
  }
  UINT32 Length = (UINT32)(Text - Buffer);
  // With separators (a decimal number, whose precision of 1 gives it a
  // digit at least), the digits are spread in place to make room for a ','
  // after each group of three (least significant first, so positions 4, 8,
  // 12 and so on), from the most significant digit down until the digits
  // left are already in place; a 20-digit value takes 26 characters,
  // within the render buffer.
  if ((Flags & FMT_GROUP) != 0) {
    UINT32 Grouped = Length + (Length - 1) / 3;
    // Digits of the group being moved still to come, less one: the top
    // group has one to three, every other group three.
    UINT32 Above = (Length - 1) % 3;
    UINT8 *From = Text;
    Text = Buffer + Grouped;
    for (UINT8 *To = Text; To != From;) {
      *To-- = *From--;
      if (Above-- == 0) {
        *To-- = ',';
        Above = 2;
      }
    }
    Length = Grouped;
  }
  State->Text = Text;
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
}
