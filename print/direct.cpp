// The direct paths of the plain mode (1-byte format and output, text
// written), the mode every caller in the module uses: the scan with its
// literal runs and line ends, numbers of the commonest directive shape
// rendered straight into the output, and plain texts copied as they are
// measured. Each gives exactly the text of the general road (frame.cpp,
// output.cpp); tests/print_paths holds them to it at every buffer size.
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

// The directive "%[flags][width][l]c" for c among 'd', 'u', 'x', 'X', with
// flags among '-', '+', ' ', ',' and '0', a width below 100 (0 when none is
// given) and no precision: renders it straight into the output, with the
// text the general road would give. Flags holds FMT_LEFT, FMT_PLUS,
// FMT_SPACE, FMT_GROUP, FMT_ZERO_FILL and FMT_VALUE_64 as the directive
// gave them.
VOID EmitPlainNumber(FormatContext *Context, UINT32 Conversion, UINT32 Width, UINT32 Flags) {
  // What RenderNumber and the output stage make of this shape: a 4-byte or
  // 8-byte value, negative only for 'd'; '+' before ' ' as the sign of a
  // value that is not negative ('u' takes no '+'); separators in decimal
  // numbers only, which also switch zero fill off; a field of sign and
  // digits, filled to the width with zeros between sign and digits (zero
  // fill, or 'X', without '-') or with spaces before or after them; every
  // piece cut where the buffer is full.
  BOOLEAN Hex = Conversion == 'x' || Conversion == 'X';
  UINT32 Radix = Hex ? 16 : 10;
  UINT32 SignChar = 0;
  if ((Flags & FMT_PLUS) != 0 && Conversion != 'u') {
    SignChar = '+';
  } else if ((Flags & FMT_SPACE) != 0) {
    SignChar = ' ';
  }
  UINT8 *Buffer = Context->RenderBuffer;
  UINT8 *Digit;
  if ((Flags & FMT_VALUE_64) != 0) {
    UINT64 Value = VA_ARG(Context->Arguments, UINT64);
    if (Conversion == 'd' && (INT64)Value < 0) {
      SignChar = '-';
      Value = 0 - Value;
    }
    Digit = ValueToDigits(Buffer, Radix, Value);
  } else {
    UINT32 Value = VA_ARG(Context->Arguments, UINT32);
    if (Conversion == 'd' && (INT32)Value < 0) {
      SignChar = '-';
      Value = 0 - Value;
    }
    Buffer[0] = 0;
    Digit = Digits32(Buffer, Radix, Value);
  }
  UINT32 Digits = (UINT32)(Digit - Buffer);
  // Separators: one after each group of three digits but the last.
  UINT32 Phase = 0;
  UINT32 Length = Digits + (SignChar != 0 ? 1 : 0);
  if ((Flags & FMT_GROUP) != 0 && !Hex) {
    Flags &= ~(UINT32)FMT_ZERO_FILL;
    Length += (Digits - 1) / 3;
    Phase = (Digits - 1) % 3 + 1;
  }
  UINT32 Spaces = 0;
  UINT32 Zeros = 0;
  if (Width > Length) {
    if ((Flags & FMT_LEFT) == 0 && ((Flags & FMT_ZERO_FILL) != 0 || Conversion == 'X')) {
      Zeros = Width - Length;
    } else {
      Spaces = Width - Length;
    }
  }

  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  if (Spaces != 0 && (Flags & FMT_LEFT) == 0) {
    Out = FillBytes(Out, End, Spaces, ' ');
  }
  if (SignChar != 0 && Out < End) {
    *Out++ = (UINT8)SignChar;
  }
  if (Zeros != 0) {
    Out = FillBytes(Out, End, Zeros, '0');
  }
  if (Phase == 0) {
    // Two digits a round: the digits lie least significant first.
    UINT32 Fits = (UINT32)(End - Out);
    for (Digits = Digits < Fits ? Digits : Fits; Digits >= 2; Digits -= 2) {
      Out[0] = Digit[0];
      Out[1] = Digit[-1];
      Out += 2;
      Digit -= 2;
      __asm__("" : "+r"(Out));
    }
    if (Digits != 0) {
      *Out++ = *Digit;
    }
  } else {
    for (; Digits > 0 && Out < End; Digits--) {
      if (Phase == 0) {
        *Out++ = ',';
        Phase = 3;
        if (Out >= End) {
          break;
        }
      }
      *Out++ = *Digit--;
      Phase--;
    }
  }
  if (Spaces != 0 && (Flags & FMT_LEFT) != 0) {
    Out = FillBytes(Out, End, Spaces, ' ');
  }
  Context->Out = Out;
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
  if ((Flags & (FMT_DIGITS | FMT_TEXT_2BYTE)) != 0) {
    // A number's digits (of a shape the plain scan does not render itself)
    // and 2-byte texts take the general output stage.
    EmitText(Context, State);
    return;
  }
  // A 1-byte text, cut to its precision; as in the output stage the field is
  // the text raised to the precision, and the width fill what the width
  // leaves (none for a negative width).
  const UINT8 *Text = State->Text;
  UINT32 Length = 0;
  if ((Flags & FMT_PRECISION_SET) == 0) {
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
  // Most texts have no fill at all (no width, and a precision of 0 or 1).
  if (WidthFill != 0 && (Flags & FMT_LEFT) == 0) {
    Out = FillBytes(Out, End, WidthFill, ' ');
  }
  if (Precision != Length) {
    Out = FillBytes(Out, End, Precision - Length, ' ');
  }
  UINT32 Fits = (UINT32)(End - Out);
  Out = CopyBytes(Out, Text, Length < Fits ? Length : Fits);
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
      // The commonest shape, an optional '0', a width of one or two digits,
      // an optional 'l' and 'd', 'u', 'x' or 'X', goes straight to the
      // output; anything else takes the general road from the character
      // after the '%'.
      // The numeric shape: flags (all of them at or below '0', so one
      // comparison passes the rest), a width of one or two digits, an
      // optional 'l' and 'd', 'u', 'x' or 'X'.
      const UINT8 *Shape = Position;
      UINT32 Flags = 0;
      for (; *Shape <= '0'; Shape++) {
        UINT32 Flag = *Shape;
        if (Flag == '0') {
          Flags |= FMT_ZERO_FILL;
        } else if (Flag == '-') {
          Flags |= FMT_LEFT;
        } else if (Flag == '+') {
          Flags |= FMT_PLUS;
        } else if (Flag == ' ') {
          Flags |= FMT_SPACE;
        } else if (Flag == ',') {
          Flags |= FMT_GROUP;
        } else {
          break;
        }
      }
      UINT32 Width = 0;
      if (*Shape >= '1' && *Shape <= '9') {
        Width = *Shape++ - '0';
        if (*Shape >= '0' && *Shape <= '9') {
          Width = Width * 10 + (*Shape++ - '0');
        }
      }
      if (*Shape == 'l' || *Shape == 'L') {
        Flags |= FMT_VALUE_64;
        Shape++;
      }
      UINT32 Conversion = *Shape;
      Context->Out = Out;
      // 'd', 'u' and 'x' by one bit test from 'd' on, and 'X'.
      constexpr UINT32 NUMERIC = (1u << 0) | (1u << ('u' - 'd')) | (1u << ('x' - 'd'));
      if ((Conversion - 'd' <= 'x' - 'd' && ((NUMERIC >> (Conversion - 'd')) & 1) != 0) ||
          Conversion == 'X') {
        EmitPlainNumber(Context, Conversion, Width, Flags);
        Position = Shape + 1;
      } else {
        DirectiveState State;
        ResetDirective(Context, &State);
        Position = ConvertDirective(Context, &State, Position);
        EmitPlainText(Context, &State);
      }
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
