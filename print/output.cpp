// The output stage every piece of text leaves through in the general road:
// the width fill and justification, the sign and zero fill of a number, the
// text cut to its precision and to the room left, and the thousands
// separators; in count-only mode only the count of every piece.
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

// Copies Count text characters from Text (Step bytes apart, masked) to
// output characters of CharSize bytes. Count has been bounded by the room
// left, and the text holds no zero character within Count.
UINT8 *CopyText(UINT8 *Out, const UINT8 *Text, UINT32 Count, INT32 Step, UINT32 CharSize) {
  if (CharSize == 1) {
    if (Step == 1) {
      return CopyBytes(Out, Text, Count);
    }
    for (; Count > 0; Count--) {
      // Digits read backwards; a 2-byte character keeps its low byte.
      *Out++ = *Text;
      Text += Step;
      __asm__("" : "+r"(Out));
    }
    return Out;
  }
  for (; Count > 0; Count--) {
    Out[0] = Text[0];
    Out[1] = Step == 2 ? Text[1] : 0;
    Out += 2;
    Text += Step;
  }
  return Out;
}

}  // namespace

UINT8 *FillOutput(UINT8 *Position, UINT8 *End, INT32 Count, UINT32 Character,
                  UINT32 CharSize) {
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
  UINT32 CharSize = Context->OutCharSize;

  if ((Context->ModeFlags & FMT_COUNT_ONLY) != 0) {
    // Nothing is written: only the count of every piece matters. The text
    // holds no zero character within its length, so TextChars is what the
    // text emits.
    UINT64 Chars = (UINT64)TextChars + WidthFill + BodyFill;
    if ((Flags & FMT_DIGITS) != 0 && State->SignChar != 0) {
      Chars++;
    }
    AddTotal(Context, Chars * CharSize);
    return;
  }

  // Outside count-only mode there is always a buffer, and only what is
  // written matters: the result is the distance Out has moved. Each piece
  // is cut to the room left (Out never passes End).
  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  UINT32 Left = Room(Out, End, CharSize);
  UINT32 Count;
  if ((Flags & FMT_LEFT) == 0 && WidthFill != 0) {
    Count = WidthFill < Left ? WidthFill : Left;
    Out = FillOutput(Out, End, (INT32)Count, ' ', CharSize);
    Left -= Count;
  }
  UINT32 BodyChar = ' ';
  if ((Flags & FMT_DIGITS) != 0) {
    BodyChar = '0';
    if (State->SignChar != 0 && Left != 0) {
      Out = FillOutput(Out, End, 1, State->SignChar, CharSize);
      Left--;
    }
  }
  if (BodyFill != 0) {
    Count = BodyFill < Left ? BodyFill : Left;
    Out = FillOutput(Out, End, (INT32)Count, BodyChar, CharSize);
    Left -= Count;
  }
  // The text: a number's digits (read backwards, its separators among them)
  // or a 1-byte or 2-byte text.
  Count = TextChars < Left ? TextChars : Left;
  Out = CopyText(Out, State->Text, Count, Step, CharSize);
  Left -= Count;
  if ((Flags & FMT_LEFT) != 0 && WidthFill != 0) {
    Count = WidthFill < Left ? WidthFill : Left;
    Out = FillOutput(Out, End, (INT32)Count, ' ', CharSize);
  }
  Context->Out = Out;
}
