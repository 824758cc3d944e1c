// The frame of the format engine: argument validation, the scan over the
// format with its literal runs and line ends, the terminator and the result,
// the same for every mode. The output stage is in output.cpp.
#include "print/engine.h"

namespace {

// A line end's text; a lone carriage return is its first character.
constexpr UINT8 LINE_END_TEXT[] = {'\r', '\n'};

// The length of the line end whose first character Char has been consumed:
// 2 ("\r\n") or 1 (a lone "\r"). "\n", "\n\r" and "\r\n" are one line
// end. Position is the next format character; returns the position after
// the line end, its partner character consumed when it is there.
inline const UINT8 *LineEndLength(const FormatContext *Context, UINT32 Char, const UINT8 *Position,
                                  UINT32 *Length) {
  UINT32 Next = ReadFormatChar(Context, Position);
  *Length = 1;
  if (Char == '\n' || Next == '\n') {
    *Length = 2;
    if (Next == (Char ^ ('\r' ^ '\n'))) {
      Position += Context->FormatCharSize;
    }
  }
  return Position;
}

// The characters that end a run of literal text: the terminator, a
// directive and the two line-end characters. All lie at or below '%', so a
// single comparison passes nearly every other character; a 2-byte one ends
// the run only when its high byte is 0, which is looked at only then.
// Built for size (the image), the compiler would call it from both tests of
// the two-a-round loop, about 10 instructions a character more (the S3 path
// 618 instructions outside the wait against 726) for no byte saved; the
// speed builds inline it as they see fit (forced, the count build came out
// 154 instructions slower over the set).
#if defined(__OPTIMIZE_SIZE__)
__attribute__((always_inline))
#endif
inline BOOLEAN
EndsLiteralRun(const UINT8 *Position, UINT32 CharSize) {
  constexpr UINT32 CONTROL_ENDS = (1u << 0) | (1u << '\n') | (1u << '\r');
  UINT32 Char = Position[0];
  return Char <= '%' && (Char == '%' || (Char < 32 && ((CONTROL_ENDS >> Char) & 1) != 0)) &&
         (CharSize == 1 || Position[1] == 0);
}

// The end of the run of literal characters from Position: the first
// character that ends it. Out of line, so the loop keeps its position in a
// register.
// Two characters a round: the loop's jump back is paid once for both.
__attribute__((noinline)) const UINT8 *FindRunEnd(const UINT8 *Position, UINT32 CharSize) {
  for (;; Position += 2 * CharSize) {
    if (EndsLiteralRun(Position, CharSize)) {
      return Position;
    }
    if (EndsLiteralRun(Position + CharSize, CharSize)) {
      return Position + CharSize;
    }
  }
}

// The scan over the format, for every mode. A run of literal characters is
// one piece of text in the format's character size, and a line end a piece
// of the 1-byte text "\r\n" cut to its length; each directive is read,
// converted and written through the output stage. The scan ends at the
// terminator or once the buffer is full: the test comes before each format
// character, so a run cut at the room left gives the text that one
// character at a time would. In count-only mode there is no room at all,
// so the test is passed over (a buffer of size 1 never gets this far).
// Writes from Out and returns the output position after the text; CharSize
// is the format's character size.
UINT8 *Scan(FormatContext *Context, UINT8 *Out, const UINT8 *Position, UINT32 CharSize) {
  UINT8 *End = Context->OutEnd;
  for (;;) {
    const UINT8 *Run = Position;
    Position = FindRunEnd(Position, CharSize);
    // The character that ended the run: its high byte, in a 2-byte format,
    // is 0.
    UINT32 Char = Position[0];
    UINT32 Count = (UINT32)((UINTN)(Position - Run) >> (CharSize - 1));
    if (Count != 0) {
      Out = WritePiece(Context, Out, Run, (INT32)CharSize, Count);
    }
    if (Out >= End && (Context->ModeFlags & FMT_COUNT_ONLY) == 0) {
      break;
    }
    Position += CharSize;
    if (Char == 0) {
      break;
    }
    if (Char == '%') {
      DirectiveState State;
      ResetDirective(Context, &State);
      Position = ConvertDirective(Context, &State, Position);
      Out = EmitText(Context, Out, &State);
      continue;
    }
    // A line end, "\r\n" or a lone "\r" (the first character of it),
    // written as a piece of its own: no directive state, no measuring.
    UINT32 Length;
    Position = LineEndLength(Context, Char, Position, &Length);
    if (Length == 2 && End - Out >= 2 && Context->OutCharSize == 1) {
      // The common case, "\r\n" into 1-byte output with room for both,
      // stored straight away (in count-only mode there is no room).
      *(UNALIGNED_UINT16 *)Out = '\r' | '\n' << 8;
      Out += 2;
      continue;
    }
    Out = EmitPiece(Context, Out, LINE_END_TEXT, 1, Length);
  }
  return Out;
}

}  // namespace

UINT32 BoundedLength8(const CHAR8 *Text) {
  return Text == nullptr ? 0 : MeasureText8((const UINT8 *)Text);
}

// Out of line, as BoundedLength8's loop is: inlined into the validation, the
// image's FormatCore came out larger and slower on 1-byte formats too.
__attribute__((noinline)) UINT32 BoundedLength16(const CHAR16 *Text) {
  // Read as unaligned 16-bit units: a 2-byte text need not be 2-byte
  // aligned.
  return Text == nullptr ? 0 : MeasureText<2>((const UINT8 *)Text);
}

VOID ResetDirective(const FormatContext *Context, DirectiveState *State) {
  State->Flags = (UINT16)Context->ModeFlags;
  State->Width = 0;
  State->Precision = 1;
  State->Text = nullptr;
  State->TextLength = 0;
  State->SignChar = 0;
}

const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position) {
  UINT32 Length;
  Position = LineEndLength(Context, Char, Position, &Length);
  State->Text = LINE_END_TEXT;
  SetKnownLength(State, Length);
  return Position;
}

UINT32 FormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags, const VOID *Format,
                  VA_LIST Arguments) {
  ModeFlags &= FMT_MODE_MASK;
  BOOLEAN CountOnly = (ModeFlags & FMT_COUNT_ONLY) != 0;
  // Outside count-only mode a buffer and a size are needed.
  if (Format == nullptr || BufferSize > FORMAT_MAX_CHARS ||
      (!CountOnly && (Buffer == nullptr || BufferSize == 0))) {
    return 0;
  }
  // A 2-byte format is the rare case: the 1-byte one is laid out straight
  // through.
  UINT32 FormatLength = __builtin_expect((ModeFlags & FMT_FORMAT_2BYTE) != 0, 0)
                            ? BoundedLength16((const CHAR16 *)Format)
                            : BoundedLength8((const CHAR8 *)Format);
  if (FormatLength > FORMAT_MAX_CHARS) {
    return 0;
  }

  // Only the fields the scan needs are set; the render buffer is scratch.
  // In count-only mode there is no room: the output position and OutEnd
  // are both null, and every piece is only counted in Total.
  FormatContext Context;
  UINT32 Shift = (ModeFlags & FMT_OUT_2BYTE) != 0 ? 1 : 0;
  Context.ModeFlags = (UINT16)ModeFlags;
  Context.OutCharSize = (UINT8)(Shift + 1);
  UINT32 FormatCharSize = (ModeFlags & FMT_FORMAT_2BYTE) != 0 ? 2 : 1;
  Context.FormatCharSize = (UINT8)FormatCharSize;
  Context.Total = 0;
  UINT8 *Out = (UINT8 *)Buffer;
  if (CountOnly) {
    if (Out != nullptr && BufferSize == 1) {
      // A buffer of one character is full before the first format
      // character.
      return 0;
    }
    // No room: OutEnd comes out null, at Out.
    Out = nullptr;
    BufferSize = 1;
  }
  Context.OutEnd = Out + ((UINTN)(BufferSize - 1) << Shift);
  VA_COPY(Context.Arguments, Arguments);
  Out = Scan(&Context, Out, (const UINT8 *)Format, FormatCharSize);
  VA_END(Context.Arguments);

  if (CountOnly) {
    return Context.Total >> Shift;
  }
  // The terminator goes at Out, which is never beyond OutEnd; with 1-byte
  // output both stores fall on the same byte.
  Out[Shift] = 0;
  Out[0] = 0;
  return (UINT32)((UINTN)(Out - (UINT8 *)Buffer) >> Shift);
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
