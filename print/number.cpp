// Numeric conversions: 'd', 'u', 'x', 'X' and 'p'. Digits are made least
// significant first from the end of the render buffer down, so they lie in
// text order, to be copied out as they are: no reversal and no second
// buffer.
#include "platform/arith.h"
#include "print/engine.h"

UINT8 *Digits32(UINT8 *End, UINT32 Radix, UINT32 Value) {
  if (Radix == 16) {
    // A hexadecimal digit is a group of four bits: shifting them out gives
    // the digits that dividing by 16 would.
    do {
      *--End = HexDigitChar(Value & 0xF);
      Value >>= 4;
    } while (Value != 0);
  } else {
    // Radix 10: a constant divisor lets the compiler divide by multiplying.
    do {
      UINT32 Quotient = Value / 10;
      *--End = (UINT8)('0' + (Value - Quotient * 10));
      Value = Quotient;
    } while (Value != 0);
  }
  return End;
}

UINT8 *ValueToDigits(UINT8 *End, UINT32 Radix, UINT64 Value) {
  // One 64-by-32 division per digit, made of two 32-bit divisions (the
  // image has no 64-bit division helper), while the value needs its upper
  // half; 32-bit divisions after that.
  while ((Value >> 32) != 0) {
    UINT32 Remainder;
    Value = DivU64x32Remainder(Value, Radix, &Remainder);
    *--End = HexDigitChar(Remainder);
  }
  return Digits32(End, Radix, (UINT32)Value);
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
  UINT8 *End = Context->RenderBuffer + RENDER_BUFFER_CHARS;
  UINT8 *Text = ValueToDigits(End, Radix, Value);
  // Zero at a precision of 0 shows no digit: its one digit, '0', is
  // dropped (read from the buffer, so the value need not be kept).
  if (State->Precision == 0 && Text == End - 1 && *Text == '0') {
    Text = End;
  }
  UINT32 Length = (UINT32)(End - Text);
  // With separators (a decimal number, whose precision of 1 gives it a
  // digit at least), the digits are spread towards the buffer's start to
  // make room for a ',' before each group of three counted from the least
  // significant digit, from the most significant digit on until the digits
  // left are already in place; a 20-digit value takes 26 characters,
  // within the render buffer.
  if ((Flags & FMT_GROUP) != 0) {
    UINT32 Grouped = Length + (Length - 1) / 3;
    // Digits of the group being moved still to come, less one: the top
    // group has one to three, every other group three.
    UINT32 Above = (Length - 1) % 3;
    UINT8 *From = Text;
    Text = End - Grouped;
    for (UINT8 *To = Text; To != From;) {
      *To++ = *From++;
      if (Above-- == 0) {
        *To++ = ',';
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
