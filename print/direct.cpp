// The direct paths of the plain mode (1-byte format and output, text
// written), the mode every caller in the module uses: the scan with its
// literal runs and line ends, and an output stage for the numbers and 1-byte
// texts of 1-byte output, with byte fills and word copies. Each gives exactly
// the text of the general road (frame.cpp, output.cpp); tests/print_paths
// holds them to it at every buffer size.
#include "print/engine.h"

namespace {

// Writes Count copies of Char from Out, stopping at End.
inline UINT8 *FillBytes(UINT8 *Out, UINT8 *End, UINT32 Count, UINT8 Char) {
  UINT32 Fits = (UINT32)(End - Out);
  for (Count = Count < Fits ? Count : Fits; Count > 0; Count--) {
    *Out++ = Char;
    __asm__("" : "+r"(Out));
  }
  return Out;
}

// The characters that end a run of literal text: the terminator, a
// directive and the two line-end characters. All lie at or below '%', so a
// single comparison passes nearly every other character.
inline BOOLEAN EndsLiteralRun(UINT32 Char) {
  constexpr UINT32 CONTROL_ENDS = (1u << 0) | (1u << '\n') | (1u << '\r');
  return Char <= '%' && (Char == '%' || (Char < 32 && ((CONTROL_ENDS >> Char) & 1) != 0));
}

}  // namespace

VOID EmitPlainText(FormatContext *Context, DirectiveState *State) {
  UINT16 Flags = State->Flags;
  if ((Flags & FMT_TEXT_2BYTE) != 0) {
    // 2-byte texts take the general output stage.
    EmitText(Context, State);
    return;
  }
  // A number's digits (least significant last, read backwards, its sign
  // counted in its length and precision) or a 1-byte text cut to its
  // precision; as in the output stage the field is the text raised to the
  // precision, and the width fill what the width leaves (none for a
  // negative width).
  const UINT8 *Text = State->Text;
  UINT32 Length = 0;
  UINT32 BodyChar = ' ';
  if ((Flags & FMT_DIGITS) != 0) {
    Length = State->TextLength;
    BodyChar = '0';
  } else if ((Flags & FMT_PRECISION_SET) == 0) {
    // Two characters a round; the second is read only after the first
    // proved not to be the terminator.
    while (Text[Length] != 0 && Text[Length + 1] != 0) {
      Length += 2;
    }
    if (Text[Length] != 0) {
      Length++;
    }
  } else {
    while (Length < State->Precision && Text[Length] != 0) {
      Length++;
    }
  }
  UINT32 Precision = State->Precision < Length ? Length : State->Precision;
  UINT32 WidthFill = 0;
  if ((Flags & FMT_WIDTH_SET) != 0 && State->Width > 0 && (UINT32)State->Width > Precision) {
    WidthFill = (UINT32)State->Width - Precision;
  }
  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  // Most fields have no fill at all (no width, and a precision of 0 or 1).
  if (WidthFill != 0 && (Flags & FMT_LEFT) == 0) {
    Out = FillBytes(Out, End, WidthFill, ' ');
  }
  if (State->SignChar != 0) {
    // A number's sign, then its zero fill and digits.
    if (Out < End) {
      *Out++ = (UINT8)State->SignChar;
    }
    Length--;
    Precision--;
  }
  if (Precision != Length) {
    Out = FillBytes(Out, End, Precision - Length, (UINT8)BodyChar);
  }
  UINT32 Fits = (UINT32)(End - Out);
  Length = Length < Fits ? Length : Fits;
  if ((Flags & FMT_DIGITS) != 0) {
    for (; Length > 0; Length--) {
      *Out++ = *Text--;
      __asm__("" : "+r"(Out));
    }
  } else {
    Out = CopyBytes(Out, Text, Length);
  }
  if (WidthFill != 0 && (Flags & FMT_LEFT) != 0) {
    Out = FillBytes(Out, End, WidthFill, ' ');
  }
  Context->Out = Out;
}

// The same steps as the general scan, with the output position held locally
// and no character widths or count to consult.
VOID ScanPlain(FormatContext *Context, const UINT8 *Position) {
  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  for (;;) {
    const UINT8 *Run = Position;
    // Two characters a round.
    for (;; Position += 2) {
      if (EndsLiteralRun(Position[0])) {
        break;
      }
      if (EndsLiteralRun(Position[1])) {
        Position += 1;
        break;
      }
    }
    UINT32 Count = (UINT32)(Position - Run);
    UINT32 Fits = (UINT32)(End - Out);
    if (Count >= Fits) {
      Out = CopyBytes(Out, Run, Fits);
      break;
    }
    Out = CopyBytes(Out, Run, Count);

    UINT32 Char = *Position++;
    if (Char == 0) {
      break;
    }
    if (Char == '%') {
      Context->Out = Out;
      DirectiveState State;
      ResetDirective(Context, &State);
      Position = ConvertDirective(Context, &State, Position);
      EmitPlainText(Context, &State);
      Out = Context->Out;
    } else {
      // A line end; the carriage return fits, the buffer was not full.
      UINT32 Next = *Position;
      *Out++ = '\r';
      if (Char == '\n' || Next == '\n') {
        if (Next == (Char ^ ('\r' ^ '\n'))) {
          Position++;
        }
        if (Out < End) {
          *Out++ = '\n';
        }
      }
    }
    if (Out >= End) {
      break;
    }
  }
  Context->Out = Out;
}
