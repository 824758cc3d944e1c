// The frame of the format engine: argument validation, the scan over the
// format, line ends, the output stage every piece of text leaves through,
// the terminator and the result.
#include "print/engine.h"

namespace {

constexpr UINT8 LINE_END_TEXT[] = {'\r', '\n', 0};
constexpr UINT8 CARRIAGE_RETURN_TEXT[] = {'\r', 0};

// Unaligned 4-byte access for the word-at-a-time copies.
typedef UINT32 __attribute__((may_alias, aligned(1))) UNALIGNED_UINT32;

// Adds Bytes to the running total, holding it at the largest 32-bit value
// rather than wrapping, so a count-only result never comes out too small.
inline VOID AddTotal(FormatContext *Context, UINT64 Bytes) {
  UINT64 Sum = (UINT64)Context->Total + Bytes;
  Context->Total = Sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)Sum;
}

// The characters that end a run of literal text: the terminator, a
// directive and the two line-end characters. All lie at or below '%', so a
// single comparison passes nearly every other character.
inline BOOLEAN EndsLiteralRun(UINT32 Char) {
  constexpr UINT32 CONTROL_ENDS = (1u << 0) | (1u << '\n') | (1u << '\r');
  return Char <= '%' && (Char == '%' || (Char < 32 && ((CONTROL_ENDS >> Char) & 1) != 0));
}

// Characters that fit between Out and End (End itself is never written).
inline UINT32 Room(const UINT8 *Out, const UINT8 *End, UINT32 CharSize) {
  return Out < End ? (UINT32)((UINTN)(End - Out) >> (CharSize - 1)) : 0;
}

// Copies Count bytes, a word at a time while four or more remain. The empty
// asm statements keep the compiler from turning the loops into a call to
// memcpy, which the firmware image does not link.
inline UINT8 *CopyBytes(UINT8 *Dest, const UINT8 *Source, UINT32 Count) {
  for (; Count >= 4; Count -= 4) {
    *(UNALIGNED_UINT32 *)Dest = *(const UNALIGNED_UINT32 *)Source;
    Dest += 4;
    Source += 4;
    __asm__("" : "+r"(Dest), "+r"(Source));
  }
  for (; Count > 0; Count--) {
    *Dest++ = *Source++;
    __asm__("" : "+r"(Dest));
  }
  return Dest;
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

UINT32 BoundedLength8(const CHAR8 *Text) {
  if (Text == nullptr) {
    return 0;
  }
  // Four characters a round while all four lie within the bound; the text
  // is still read in order and never past its terminator.
  UINT32 Length = 0;
  for (; Length + 3 <= FORMAT_MAX_CHARS; Length += 4) {
    if (Text[Length] == 0) {
      return Length;
    }
    if (Text[Length + 1] == 0) {
      return Length + 1;
    }
    if (Text[Length + 2] == 0) {
      return Length + 2;
    }
    if (Text[Length + 3] == 0) {
      return Length + 3;
    }
  }
  while (Length <= FORMAT_MAX_CHARS && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

UINT32 BoundedLength16(const CHAR16 *Text) {
  if (Text == nullptr) {
    return 0;
  }
  // Read as bytes: a 2-byte text need not be 2-byte aligned.
  const UINT8 *Bytes = (const UINT8 *)Text;
  UINT32 Length = 0;
  while (Length <= FORMAT_MAX_CHARS && (Bytes[2 * Length] | Bytes[2 * Length + 1]) != 0) {
    Length++;
  }
  return Length;
}

__attribute__((noinline)) VOID ResetDirective(const FormatContext *Context,
                                              DirectiveState *State) {
  State->Flags = (UINT16)Context->ModeFlags;
  State->Width = 0;
  State->Precision = 1;
  State->Text = nullptr;
  State->TextLength = 0;
  State->SignChar = 0;
  State->Grouping = FALSE;
  State->GroupPhase = 0;
}

const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position) {
  UINT32 Next = ReadFormatChar(Context, Position);
  State->Flags &= (UINT16)~FMT_TEXT_2BYTE;
  // "\n", "\n\r" and "\r\n" are one line end; a lone "\r" stays itself.
  State->Text = CARRIAGE_RETURN_TEXT;
  if (Char == '\n' || Next == '\n') {
    State->Text = LINE_END_TEXT;
    if (Next == (Char ^ ('\r' ^ '\n'))) {
      Position += Context->FormatCharSize;
    }
  }
  return Position;
}

VOID EmitText(FormatContext *Context, DirectiveState *State) {
  UINT16 Flags = State->Flags;
  // A 1-byte text without width or precision, written to 1-byte output:
  // no fill can arise unless the text is empty, so it is measured and
  // copied, as far as it fits, and that is all.
  constexpr UINT16 NOT_PLAIN_TEXT = FMT_DIGITS | FMT_TEXT_2BYTE | FMT_WIDTH_SET |
                                    FMT_PRECISION_SET | FMT_OUT_2BYTE | FMT_COUNT_ONLY;
  if ((Flags & NOT_PLAIN_TEXT) == 0 && State->Text[0] != 0) {
    const UINT8 *Text = State->Text;
    UINT32 Length = 1;
    while (Text[Length] != 0) {
      Length++;
    }
    State->TextLength = Length;
    UINT32 Fits = (UINT32)(Context->OutEnd - Context->Out);
    Context->Out = CopyBytes(Context->Out, Text, Length < Fits ? Length : Fits);
    return;
  }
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
    // holds no zero character within its length, and with separators the
    // length counts them too, so TextChars is what the text emits.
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
  if (!State->Grouping) {
    Count = TextChars < Left ? TextChars : Left;
    Out = CopyText(Out, State->Text, Count, Step, CharSize);
    Left -= Count;
  } else {
    // Decimal digits with a ',' after each completed group of three; the
    // separators are counted in TextLength.
    const UINT8 *Position = State->Text;
    UINT32 Index = Start;
    while (Index < State->TextLength && Left != 0) {
      Out = FillOutput(Out, End, 1, *Position--, CharSize);
      Left--;
      Index++;
      if (++State->GroupPhase == 3) {
        State->GroupPhase = 0;
        Index++;
        if (Index >= State->TextLength || Left == 0) {
          break;
        }
        Out = FillOutput(Out, End, 1, ',', CharSize);
        Left--;
      }
    }
  }
  if ((Flags & FMT_LEFT) != 0 && WidthFill != 0) {
    Count = WidthFill < Left ? WidthFill : Left;
    Out = FillOutput(Out, End, (INT32)Count, ' ', CharSize);
  }
  Context->Out = Out;
}

namespace {

// The scan over the format for every mode but the plain one: one format
// character at a time, each through the output stage. A literal character
// is a one-character text with a precision of one, so no fill arises; it
// and line ends are emitted as a directive's text would be. The scan ends
// at the terminator or once the buffer is full (in count-only mode Out
// never moves, so that ends the scan only at once, when BufferSize is 1).
VOID Scan(FormatContext *Context, const UINT8 *Position) {
  for (;;) {
    if (Context->Out != nullptr && Context->Out >= Context->OutEnd) {
      return;
    }
    UINT32 Char = ReadFormatChar(Context, Position);
    if (Char == 0) {
      return;
    }
    DirectiveState State;
    ResetDirective(Context, &State);
    if (Char == '%') {
      Position = ReadDirective(Context, &State, Position + Context->FormatCharSize);
    } else if (Char == '\n' || Char == '\r') {
      Position = ReadLineEnd(Context, &State, Char, Position + Context->FormatCharSize);
    } else {
      State.Text = Position;
      State.Flags |= FMT_PRECISION_SET;
      if (Context->FormatCharSize == 2) {
        State.Flags |= FMT_TEXT_2BYTE;
      }
      Position += Context->FormatCharSize;
    }
    EmitText(Context, &State);
  }
}

// The scan for the mode every caller in the module uses (1-byte format,
// 1-byte output, text written): the same steps as Scan, with the output
// position held locally and no character widths or count to consult.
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
        Position = ReadDirective(Context, &State, Position);
        EmitText(Context, &State);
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

}  // namespace

UINT32 FormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags, const VOID *Format,
                  VA_LIST Arguments) {
  ModeFlags &= FMT_MODE_MASK;
  BOOLEAN CountOnly = (ModeFlags & FMT_COUNT_ONLY) != 0;
  if (BufferSize != 0 && !CountOnly && Buffer == nullptr) {
    return 0;
  }
  if (Format == nullptr || BufferSize > FORMAT_MAX_CHARS) {
    return 0;
  }
  UINT32 FormatLength = (ModeFlags & FMT_FORMAT_2BYTE) != 0
                            ? BoundedLength16((const CHAR16 *)Format)
                            : BoundedLength8((const CHAR8 *)Format);
  if (FormatLength > FORMAT_MAX_CHARS) {
    return 0;
  }
  if (!CountOnly && BufferSize == 0) {
    return 0;
  }

  // Only the fields the scan needs are set; the render buffer is scratch.
  FormatContext Context;
  Context.ModeFlags = ModeFlags;
  Context.OutCharSize = (ModeFlags & FMT_OUT_2BYTE) != 0 ? 2 : 1;
  Context.FormatCharSize = (ModeFlags & FMT_FORMAT_2BYTE) != 0 ? 2 : 1;
  Context.Out = nullptr;
  Context.OutEnd = nullptr;
  if (Buffer != nullptr && BufferSize != 0) {
    Context.Out = (UINT8 *)Buffer;
    Context.OutEnd = Context.Out + (UINTN)(BufferSize - 1) * Context.OutCharSize;
  }
  Context.Total = 0;
  VA_COPY(Context.Arguments, Arguments);

  if (ModeFlags == 0) {
    ScanPlain(&Context, (const UINT8 *)Format);
  } else {
    Scan(&Context, (const UINT8 *)Format);
  }
  VA_END(Context.Arguments);

  UINT32 Shift = Context.OutCharSize - 1;
  if (CountOnly) {
    return Context.Total >> Shift;
  }
  UINT32 Written = (UINT32)((UINTN)(Context.Out - (UINT8 *)Buffer) >> Shift);
  // The terminator goes at Out, which is never beyond OutEnd.
  Context.Out[0] = 0;
  if (Shift != 0) {
    Context.Out[1] = 0;
  }
  return Written;
}

extern "C" UINT32 EFIAPI FormatToBuffer(CHAR8 *Buffer, UINT32 BufferSize, const CHAR8 *Format,
                                        VA_LIST Arguments) {
  return FormatCore(Buffer, BufferSize, 0, Format, Arguments);
}

extern "C" UINT32 EFIAPI FormatVariadic(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags,
                                        const VOID *Format, ...) {
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  UINT32 Count = FormatCore(Buffer, BufferSize, ModeFlags, Format, Arguments);
  VA_END(Arguments);
  return Count;
}
