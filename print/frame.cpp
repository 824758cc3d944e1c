// The frame of the format engine: argument validation, the general scan
// over the format with its line ends, the terminator and the result. The
// plain mode's scan is in direct.cpp, the output stage in output.cpp.
#include "print/engine.h"

namespace {

// A lone carriage return's text, then a line end's: one table, so either is
// found from one address.
constexpr UINT8 LINE_END_TEXTS[] = {'\r', 0, '\r', '\n', 0};
constexpr UINT32 LINE_END_TEXT = 2;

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
      Position = ConvertDirective(Context, &State, Position + Context->FormatCharSize);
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

}  // namespace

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

__attribute__((noinline)) VOID ResetDirective(const FormatContext *Context, DirectiveState *State) {
  State->Flags = (UINT16)Context->ModeFlags;
  State->Width = 0;
  State->Precision = 1;
  State->Text = nullptr;
  State->TextLength = 0;
  State->SignChar = 0;
}

const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position) {
  UINT32 Next = ReadFormatChar(Context, Position);
  State->Flags &= (UINT16)~FMT_TEXT_2BYTE;
  // "\n", "\n\r" and "\r\n" are one line end; a lone "\r" stays itself.
  UINT32 Text = 0;
  if (Char == '\n' || Next == '\n') {
    Text = LINE_END_TEXT;
    if (Next == (Char ^ ('\r' ^ '\n'))) {
      Position += Context->FormatCharSize;
    }
  }
  State->Text = LINE_END_TEXTS + Text;
  return Position;
}

UINT32 FormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags, const VOID *Format,
                  VA_LIST Arguments) {
  ModeFlags &= FMT_MODE_MASK;
  BOOLEAN CountOnly = (ModeFlags & FMT_COUNT_ONLY) != 0;
  // Outside count-only mode a buffer and a size are needed.
  if ((!CountOnly && (Buffer == nullptr || BufferSize == 0)) || Format == nullptr ||
      BufferSize > FORMAT_MAX_CHARS) {
    return 0;
  }
  UINT32 FormatLength = (ModeFlags & FMT_FORMAT_2BYTE) != 0
                            ? BoundedLength16((const CHAR16 *)Format)
                            : BoundedLength8((const CHAR8 *)Format);
  if (FormatLength > FORMAT_MAX_CHARS) {
    return 0;
  }

  FormatContext Context;
  if (ModeFlags == 0) {
    // The plain mode, every caller's, and its scan. Of the context, the scan
    // needs the output, the arguments, the render buffer and, for the
    // general road's directive reader, the mode and format character size.
    Context.Out = (UINT8 *)Buffer;
    Context.OutEnd = Context.Out + (BufferSize - 1);
    Context.ModeFlags = 0;
    Context.OutCharSize = 1;
    Context.FormatCharSize = 1;
    VA_COPY(Context.Arguments, Arguments);
    ScanPlain(&Context, (const UINT8 *)Format);
    VA_END(Context.Arguments);
    // The terminator goes at Out, which is never beyond OutEnd.
    Context.Out[0] = 0;
    return (UINT32)(Context.Out - (UINT8 *)Buffer);
  }

  // Only the fields the scan needs are set; the render buffer is scratch.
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

  Scan(&Context, (const UINT8 *)Format);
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
