// The output stage every piece of text leaves through in the general road:
// the width fill and justification, the sign and zero fill of a number, the
// text cut to its precision and to the room left; in count-only mode only
// the count of every piece.
#include "print/engine.h"

namespace {

// Adds Bytes to the running total, holding it at the largest 32-bit value
// rather than wrapping, so a count-only result never comes out too small.
inline VOID AddTotal(FormatContext *Context, UINT64 Bytes) {
  UINT64 Sum = (UINT64)Context->Total + Bytes;
  Context->Total = Sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)Sum;
}

// Characters that fit between Out and End (End itself is never written).
inline UINT32 Room(const UINT8 *Out, const UINT8 *End, UINT32 CharSize) {
  return Out < End ? (UINT32)((UINTN)(End - Out) >> (CharSize - 1)) : 0;
}

// One piece of a field: Count copies of Char, or with a Text the Count
// characters of Text, Step bytes apart (a 2-byte character read low byte
// first). In count-only mode only counted; otherwise written as far as the
// room lasts, each character as OutCharSize bytes (1-byte output keeps the
// low byte, 2-byte output gives a 1-byte character a high byte of 0).
UINT8 *EmitPiece(FormatContext *Context, UINT8 *Out, const UINT8 *Text, INT32 Step, UINT32 Char,
                 UINT32 Count) {
  UINT32 CharSize = Context->OutCharSize;
  if ((Context->ModeFlags & FMT_COUNT_ONLY) != 0) {
    AddTotal(Context, (UINT64)Count * CharSize);
    return Out;
  }
  UINT32 Left = Room(Out, Context->OutEnd, CharSize);
  for (Count = Count < Left ? Count : Left; Count > 0; Count--) {
    if (Text != nullptr) {
      Char = Text[0];
      if (Step == 2) {
        Char |= (UINT32)Text[1] << 8;
      }
      Text += Step;
    }
    Out[0] = (UINT8)Char;
    if (CharSize == 2) {
      Out[1] = (UINT8)(Char >> 8);
    }
    Out += CharSize;
    __asm__("" : "+r"(Out));
  }
  return Out;
}

}  // namespace

UINT8 *FillOutput(UINT8 *Position, UINT8 *End, INT32 Count, UINT32 Character, UINT32 CharSize) {
  if (Count <= 0 || Position >= End) {
    return Position;
  }
  UINT8 Low = (UINT8)Character;
  if (CharSize == 2) {
    // A character is written whenever its first byte lies before End.
    UINT32 Fits = (UINT32)(((UINTN)(End - Position) + 1) >> 1);
    UINT32 Run = (UINT32)Count < Fits ? (UINT32)Count : Fits;
    UINT8 High = (UINT8)(Character >> 8);
    for (; Run > 0; Run--) {
      Position[0] = Low;
      Position[1] = High;
      Position += 2;
      __asm__("" : "+r"(Position));
    }
    return Position;
  }
  UINT32 Fits = (UINT32)(UINTN)(End - Position);
  UINT32 Run = (UINT32)Count < Fits ? (UINT32)Count : Fits;
  for (; Run > 0; Run--) {
    *Position++ = Low;
    __asm__("" : "+r"(Position));
  }
  return Position;
}

VOID EmitText(FormatContext *Context, DirectiveState *State) {
  UINT16 Flags = State->Flags;
  INT32 Step;
  if ((Flags & FMT_DIGITS) != 0) {
    Step = -1;
  } else {
    Step = (Flags & FMT_TEXT_2BYTE) != 0 ? 2 : 1;
    UINT32 Limit = (Flags & FMT_PRECISION_SET) != 0 ? State->Precision : 0xFFFFFFFFu;
    UINT32 Length = 0;
    const UINT8 *Scan = State->Text;
    // Up to the terminator or the precision, whichever comes first.
    for (; Length < Limit; Length++, Scan += Step) {
      if ((Scan[0] | (Step == 2 ? Scan[1] : 0)) == 0) {
        break;
      }
    }
    State->TextLength = Length;
  }
  if (State->Precision < State->TextLength) {
    State->Precision = State->TextLength;
  }

  // The fills in 32 bits without wrapping: a width fill only when the width
  // is positive and above the field, so a negative width (down to -2^31)
  // gives none; the body fill is never negative once Precision has been
  // raised to the text.
  UINT32 Precision = State->Precision;
  UINT32 WidthFill = 0;
  if ((Flags & FMT_WIDTH_SET) != 0 && State->Width > 0 && (UINT32)State->Width > Precision) {
    WidthFill = (UINT32)State->Width - Precision;
  }
  UINT32 BodyFill = Precision - State->TextLength;
  UINT32 Start = State->SignChar != 0 ? 1 : 0;
  UINT32 TextChars = State->TextLength > Start ? State->TextLength - Start : 0;
  // Each piece is counted in count-only mode, and otherwise cut to the room
  // left (Out never passes End); outside count-only mode there is always a
  // buffer, and the result is the distance Out has moved.
  UINT8 *Out = Context->Out;
  if ((Flags & FMT_LEFT) == 0) {
    Out = EmitPiece(Context, Out, nullptr, 0, ' ', WidthFill);
  }
  UINT32 BodyChar = ' ';
  if ((Flags & FMT_DIGITS) != 0) {
    BodyChar = '0';
    if (State->SignChar != 0) {
      Out = EmitPiece(Context, Out, nullptr, 0, State->SignChar, 1);
    }
  }
  Out = EmitPiece(Context, Out, nullptr, 0, BodyChar, BodyFill);
  // The text: a number's digits (read backwards, its separators among them)
  // or a 1-byte or 2-byte text.
  Out = EmitPiece(Context, Out, State->Text, Step, 0, TextChars);
  if ((Flags & FMT_LEFT) != 0) {
    Out = EmitPiece(Context, Out, nullptr, 0, ' ', WidthFill);
  }
  Context->Out = Out;
}
