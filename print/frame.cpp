// The frame of the format engine: argument validation, the scan over the
// format, the terminator and the result, the same for every mode. The
// literal text into 1-byte output is copied in literal.cpp, the output
// stage is in output.cpp.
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

// The scan over the format, for every mode. Into 1-byte output with text
// written, CopyLiteralText takes the literal text and the line ends up to the
// next directive. In the other modes (2-byte output, count-only) each
// literal character and line end is a text of its own through the output
// stage, as a directive's is. Each directive is read, converted and written
// through the output stage. The scan ends at the terminator or once the
// buffer is full: the test comes before each format character, which the
// copy keeps too. In count-only mode there is no room at all, so the test
// is passed over (a buffer of size 1 never gets this far). Writes from Out
// and returns the output position after the text; CharSize is the format's
// character size, WordEnd as CopyLiteralText takes it.
UINT8 *Scan(FormatContext *Context, UINT8 *Out, const UINT8 *Position, UINT32 CharSize,
            const UINT8 *WordEnd) {
  UINT8 *End = Context->OutEnd;
  BOOLEAN Runs = (Context->ModeFlags & (FMT_OUT_2BYTE | FMT_COUNT_ONLY)) == 0;
  for (;;) {
    if (Runs) {
      LiteralCopy Copy = CopyLiteralText(Out, End, Position, WordEnd, CharSize);
      Out = Copy.Out;
      Position = Copy.Position;
    }
    UINT32 Char = ReadFormatChar(Context, Position);
    if (Char == 0 || (Out >= End && (Context->ModeFlags & FMT_COUNT_ONLY) == 0)) {
      break;
    }
    Position += CharSize;
    DirectiveState State;
    ResetDirective(Context, &State);
    // A literal character is a text of its own; a line end, as a
    // directive, is the conversion's.
    BOOLEAN Directive = Char == '%';
    if (Directive) {
      Position = ReadDirective(Context, &State, Position, &Char);
    }
    if (Directive || Char == '\n' || Char == '\r') {
      Position = RenderConversion(Context, &State, Char, Position);
    } else {
      State.Text = Context->RenderBuffer;
      SetSingleChar(Context, &State, Char);
    }
    Out = EmitText(Context, Out, &State);
  }
  return Out;
}

}  // namespace

UINT32 BoundedLength8(const CHAR8 *Text) {
  return Text == nullptr ? 0 : MeasureText8((const UINT8 *)Text, FORMAT_MAX_CHARS + 1);
}

// One character a round: a 2-byte format is the rare case, and the 1-byte
// measure's four a round cost the image 48 bytes here. Out of line, as
// BoundedLength8's loop is: inlined into the validation, the image's
// FormatCore came out larger and slower on 1-byte formats too.
__attribute__((noinline)) UINT32 BoundedLength16(const CHAR16 *Text) {
  // Read as unaligned 16-bit units: a 2-byte text need not be 2-byte
  // aligned.
  if (Text == nullptr) {
    return 0;
  }
  UINT32 Length = 0;
  while (Length <= FORMAT_MAX_CHARS && TextChar<2>((const UINT8 *)Text, Length) != 0) {
    Length++;
  }
  return Length;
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
  // Literal text is read a word at a time only in a 1-byte format.
  Out = Scan(&Context, Out, (const UINT8 *)Format, FormatCharSize,
             (const UINT8 *)Format + (FormatCharSize == 1 ? FormatLength : 0));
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
