// The direct paths of the plain mode (1-byte format and output, text
// written), the mode every caller in the module uses: the scan with its
// literal runs and line ends, numbers of the commonest directive shape
// rendered straight into the output, and plain texts copied as they are
// measured. Each gives exactly the text of the general road (frame.cpp,
// output.cpp); tests/print_paths holds them to it at every buffer size.
#include "print/engine.h"

namespace {

// The directive "%[0][width][l]c" for c among 'd', 'u', 'x', 'X', with no
// other flag and a width below 100 (0 when none is given): renders it
// straight into the output, with the text the general road would give.
// Value64 says an 'l' or 'L' was given.
VOID EmitPlainNumber(FormatContext *Context, UINT32 Conversion, UINT32 Width, BOOLEAN ZeroFill,
                     BOOLEAN Value64) {
  // What RenderNumber and the output stage make of this shape: a 4-byte or
  // 8-byte value, negative only for 'd'; a field of sign and digits, filled
  // to the width with zeros between sign and digits (zero fill) or with
  // spaces before them; every piece cut where the buffer is full.
  UINT32 Radix = (Conversion == 'x' || Conversion == 'X') ? 16 : 10;
  UINT32 SignChar = 0;
  UINT8 *Buffer = Context->RenderBuffer;
  UINT8 *Digit;
  if (Value64) {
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
  UINT32 Length = Digits + (SignChar != 0 ? 1 : 0);
  UINT32 Spaces = 0;
  UINT32 Zeros = 0;
  if (Width > Length) {
    if (ZeroFill || Conversion == 'X') {
      Zeros = Width - Length;
    } else {
      Spaces = Width - Length;
    }
  }

  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  if (Spaces != 0) {
    Out = FillOutput(Out, End, (INT32)Spaces, ' ', 1);
  }
  if (SignChar != 0) {
    Out = FillOutput(Out, End, 1, SignChar, 1);
  }
  if (Zeros != 0) {
    Out = FillOutput(Out, End, (INT32)Zeros, '0', 1);
  }
  for (; Digits > 0 && Out < End; Digits--) {
    *Out++ = *Digit--;
  }
  Context->Out = Out;
}

// A directive's text in the plain mode. A 1-byte text without width or
// precision (and not a number's digits): no fill can arise unless the text is
// empty, so it is measured and copied, as far as it fits, and that is all.
// Everything else goes through the output stage.
VOID EmitPlainText(FormatContext *Context, DirectiveState *State) {
  constexpr UINT16 NOT_PLAIN_TEXT = FMT_DIGITS | FMT_TEXT_2BYTE | FMT_WIDTH_SET | FMT_PRECISION_SET;
  if ((State->Flags & NOT_PLAIN_TEXT) != 0 || State->Text[0] == 0) {
    EmitText(Context, State);
    return;
  }
  const UINT8 *Text = State->Text;
  UINT32 Length = 1;
  while (Text[Length] != 0) {
    Length++;
  }
  UINT32 Fits = (UINT32)(Context->OutEnd - Context->Out);
  Context->Out = CopyBytes(Context->Out, Text, Length < Fits ? Length : Fits);
}

// The characters that end a run of literal text: the terminator, a
// directive and the two line-end characters. All lie at or below '%', so a
// single comparison passes nearly every other character.
inline BOOLEAN EndsLiteralRun(UINT32 Char) {
  constexpr UINT32 CONTROL_ENDS = (1u << 0) | (1u << '\n') | (1u << '\r');
  return Char <= '%' && (Char == '%' || (Char < 32 && ((CONTROL_ENDS >> Char) & 1) != 0));
}

}  // namespace

// The same steps as the general scan, with the output position held locally
// and no character widths or count to consult.
VOID ScanPlain(FormatContext *Context, const UINT8 *Position) {
  UINT8 *Out = Context->Out;
  UINT8 *End = Context->OutEnd;
  for (;;) {
    const UINT8 *Run = Position;
    for (;; Position += 4) {
      if (EndsLiteralRun(Position[0])) {
        break;
      }
      if (EndsLiteralRun(Position[1])) {
        Position += 1;
        break;
      }
      if (EndsLiteralRun(Position[2])) {
        Position += 2;
        break;
      }
      if (EndsLiteralRun(Position[3])) {
        Position += 3;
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
      const UINT8 *Shape = Position;
      BOOLEAN ZeroFill = *Shape == '0';
      Shape += ZeroFill ? 1 : 0;
      UINT32 Width = 0;
      if (*Shape >= '1' && *Shape <= '9') {
        Width = *Shape++ - '0';
        if (*Shape >= '0' && *Shape <= '9') {
          Width = Width * 10 + (*Shape++ - '0');
        }
      }
      BOOLEAN Value64 = *Shape == 'l' || *Shape == 'L';
      Shape += Value64 ? 1 : 0;
      UINT32 Conversion = *Shape;
      Context->Out = Out;
      if (Conversion == 'x' || Conversion == 'd' || Conversion == 'u' || Conversion == 'X') {
        EmitPlainNumber(Context, Conversion, Width, ZeroFill, Value64);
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
