// The output stage every piece of text leaves through, in every mode: the
// width fill and justification, the sign and zero fill of a number, the text
// cut to its precision and to the room left. One piece writer serves the
// literal runs and line ends of the scan and the pieces of a field; in
// count-only mode it only counts.
#include "print/engine.h"

// A fill on its own, with its bounds; the engine's own fills are pieces of
// EmitPiece, so the image does not link this one.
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

namespace {

// A width fill: into 1-byte output with room for all of it, written here a
// byte at a time; every other one through the piece writer.
inline UINT8 *FillSpaces(FormatContext *Context, UINT8 *Out, const UINT8 *Space, UINT32 Count) {
  if (Context->OutCharSize == 1 && Count <= (UINT32)(Context->OutEnd - Out)) {
    for (; Count > 0; Count--) {
      *Out++ = ' ';
      __asm__("" : "+r"(Out));
    }
    return Out;
  }
  return EmitPiece(Context, Out, Space, 0, Count);
}

}  // namespace

UINT8 *EmitText(FormatContext *Context, UINT8 *Out, DirectiveState *State) {
  UINT16 Flags = State->Flags;
  const UINT8 *Text = State->Text;
  // A number's digits (in text order, its sign counted in its length and
  // precision) or a 1-byte or 2-byte text cut to its precision.
  INT32 Step = 1;
  UINT32 Length = 0;
  // The fill characters, each a one-character text for a fill piece.
  UINT8 Space = ' ';
  UINT8 BodyChar = ' ';
  if ((Flags & FMT_DIGITS) != 0) {
    Length = State->TextLength;
    BodyChar = '0';
  } else {
    // Up to the terminator or the precision, whichever comes first.
    UINT32 Limit = (Flags & FMT_PRECISION_SET) != 0 ? State->Precision : 0xFFFFFFFFu;
    if ((Flags & FMT_LENGTH_KNOWN) != 0) {
      // A text the renderer wrote: its length as it said, cut to the
      // precision.
      Length = State->TextLength < Limit ? State->TextLength : Limit;
    } else if ((Flags & FMT_TEXT_2BYTE) == 0) {
      // A 1-byte text: measured as the format is, four characters a round.
      Length = MeasureText8(Text, Limit);
    } else {
      while (Length < Limit && TextChar<2>(Text, Length) != 0) {
        Length++;
      }
    }
    if ((Flags & FMT_TEXT_2BYTE) != 0) {
      Step = 2;
    }
  }
  // The field is the text raised to the precision; the fills in 32 bits
  // without wrapping: a width fill only when the width is positive and above
  // the field, so a negative width (down to -2^31) gives none. A width is
  // 0 unless one was given (FMT_WIDTH_SET), so it needs no test of its own.
  UINT32 Precision = State->Precision < Length ? Length : State->Precision;
  UINT32 WidthFill = 0;
  if (State->Width > 0 && (UINT32)State->Width > Precision) {
    WidthFill = (UINT32)State->Width - Precision;
  }
  // Most fields have no fill at all (no width, and a precision of 0 or 1).
  // The width fill goes before the field, or after it with '-'.
  UINT32 After = (Flags & FMT_LEFT) != 0 ? WidthFill : 0;
  UINT32 Before = WidthFill - After;
  if (Before != 0) {
    Out = FillSpaces(Context, Out, &Space, Before);
  }
  if (State->SignChar != 0) {
    // A number's sign, then its zero fill and digits.
    Out = EmitPiece(Context, Out, (const UINT8 *)&State->SignChar, 0, 1);
    Length--;
    Precision--;
  }
  if (Precision != Length) {
    Out = EmitPiece(Context, Out, &BodyChar, 0, Precision - Length);
  }
  Out = WritePiece(Context, Out, Text, Step, Length);
  if (After != 0) {
    Out = FillSpaces(Context, Out, &Space, After);
  }
  return Out;
}
