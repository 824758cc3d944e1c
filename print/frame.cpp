// The frame of the format engine: argument validation, the scan over the
// format, line ends, the output stage every piece of text leaves through,
// the terminator and the result.
#include "print/engine.h"

namespace {

constexpr UINT8 LINE_END_TEXT[] = {'\r', '\n', 0};
constexpr UINT8 CARRIAGE_RETURN_TEXT[] = {'\r', 0};

// Adds Bytes to the running total, holding it at the largest 32-bit value
// rather than wrapping, so a count-only result never comes out too small.
inline VOID AddTotal(FormatContext *Context, UINT64 Bytes) {
  UINT64 Sum = (UINT64)Context->Total + Bytes;
  Context->Total = Sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT32)Sum;
}

inline BOOLEAN Writing(const FormatContext *Context) {
  return Context->Out != nullptr && (Context->ModeFlags & FMT_COUNT_ONLY) == 0;
}

inline VOID EmitChar(FormatContext *Context, UINT32 Char) {
  AddTotal(Context, Context->OutCharSize);
  if (Writing(Context)) {
    Context->Out = FillOutput(Context->Out, Context->OutEnd, 1, Char, Context->OutCharSize);
  }
}

// Count is worked out in 64 bits by the caller, so a negative width or a
// precision of 2^31 or more can never wrap into a huge positive fill.
inline VOID EmitFill(FormatContext *Context, INT64 Count, UINT32 Char) {
  if (Count <= 0) {
    return;
  }
  AddTotal(Context, (UINT64)Count * Context->OutCharSize);
  if (Writing(Context)) {
    // The buffer holds at most FORMAT_MAX_CHARS characters, so clamping the
    // count to 32 bits never shortens what is written.
    INT32 Run = Count > 0x7FFFFFFF ? 0x7FFFFFFF : (INT32)Count;
    Context->Out = FillOutput(Context->Out, Context->OutEnd, Run, Char, Context->OutCharSize);
  }
}

inline UINT32 ReadTextChar(const UINT8 *Position, INT32 Step) {
  UINT32 Char = Position[0];
  if (Step == 2) {
    Char |= (UINT32)Position[1] << 8;
  }
  return Char;
}

}  // namespace

UINT8 *FillOutput(UINT8 *Position, UINT8 *End, INT32 Count, UINT32 Character,
                  UINT32 CharSize) {
  UINT8 Low = (UINT8)Character;
  if (CharSize == 2) {
    UINT8 High = (UINT8)(Character >> 8);
    for (; Count > 0 && Position < End; Count--) {
      Position[0] = Low;
      Position[1] = High;
      Position += 2;
    }
  } else {
    for (; Count > 0 && Position < End; Count--) {
      *Position++ = Low;
    }
  }
  return Position;
}

UINT32 BoundedLength8(const CHAR8 *Text) {
  if (Text == nullptr) {
    return 0;
  }
  UINT32 Length = 0;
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

const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position) {
  UINT32 Next = ReadFormatChar(Context, Position) & Context->FormatMask;
  State->Flags &= (UINT16)~FMT_TEXT_2BYTE;
  if (Char == '\n') {
    State->Text = LINE_END_TEXT;
    if (Next == '\r') {
      Position += Context->FormatCharSize;
    }
  } else if (Next == '\n') {
    State->Text = LINE_END_TEXT;
    Position += Context->FormatCharSize;
  } else {
    State->Text = CARRIAGE_RETURN_TEXT;
  }
  return Position;
}

VOID EmitText(FormatContext *Context, DirectiveState *State) {
  UINT16 Flags = State->Flags;
  INT32 Step;
  UINT32 Mask;
  if ((Flags & FMT_DIGITS) != 0) {
    Step = -1;
    Mask = 0xFF;
  } else {
    if ((Flags & FMT_TEXT_2BYTE) != 0) {
      Step = 2;
      Mask = 0xFFFF;
    } else {
      Step = 1;
      Mask = 0xFF;
    }
    UINT32 Limit = (Flags & FMT_PRECISION_SET) != 0 ? State->Precision : 0xFFFFFFFFu;
    UINT32 Length = 0;
    const UINT8 *Scan = State->Text;
    while (Length < Limit && ReadTextChar(Scan, Step) != 0) {
      Length++;
      Scan += Step;
    }
    State->TextLength = Length;
  }
  State->TextStep = Step;
  State->TextMask = Mask;
  if (State->Precision < State->TextLength) {
    State->Precision = State->TextLength;
  }

  INT64 WidthFill = 0;
  if ((Flags & FMT_WIDTH_SET) != 0) {
    WidthFill = (INT64)State->Width - (INT64)State->Precision;
  }
  if ((Flags & FMT_LEFT) == 0) {
    EmitFill(Context, WidthFill, ' ');
  }
  INT64 BodyFill = (INT64)State->Precision - (INT64)State->TextLength;
  if ((Flags & FMT_DIGITS) != 0) {
    if (State->SignChar != 0) {
      EmitChar(Context, State->SignChar);
    }
    EmitFill(Context, BodyFill, '0');
  } else {
    EmitFill(Context, BodyFill, ' ');
  }

  const UINT8 *Position = State->Text;
  UINT32 Index = State->SignChar != 0 ? 1 : 0;
  BOOLEAN CountOnly = (Context->ModeFlags & FMT_COUNT_ONLY) != 0;
  while (Index < State->TextLength) {
    // Once the buffer is full nothing more is written, and outside
    // count-only mode nothing more needs counting.
    if (!CountOnly && Context->Out >= Context->OutEnd) {
      break;
    }
    UINT32 Char = ReadTextChar(Position, Step);
    if (Char == 0) {
      break;
    }
    EmitChar(Context, Char & Mask);
    Position += Step;
    Index++;
    if (State->Grouping) {
      if (++State->GroupPhase == 3) {
        State->GroupPhase = 0;
        Index++;
        if (Index >= State->TextLength) {
          break;
        }
        EmitChar(Context, ',');
      }
    }
  }

  if ((Flags & FMT_LEFT) != 0) {
    EmitFill(Context, WidthFill, ' ');
  }
}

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
  if ((ModeFlags & FMT_FORMAT_2BYTE) != 0) {
    Context.FormatCharSize = 2;
    Context.FormatMask = 0xFFFF;
  } else {
    Context.FormatCharSize = 1;
    Context.FormatMask = 0xFF;
  }
  Context.Out = nullptr;
  Context.OutStart = nullptr;
  Context.OutEnd = nullptr;
  if (Buffer != nullptr && BufferSize != 0) {
    Context.Out = (UINT8 *)Buffer;
    Context.OutStart = Context.Out;
    Context.OutEnd = Context.Out + (UINTN)(BufferSize - 1) * Context.OutCharSize;
  }
  Context.Total = 0;
  VA_COPY(Context.Arguments, Arguments);

  const UINT8 *Position = (const UINT8 *)Format;
  for (;;) {
    UINT32 Char = ReadFormatChar(&Context, Position);
    if (Char == 0) {
      break;
    }
    // The one test for a full buffer; in count-only mode Out never moves.
    if (Context.Out != nullptr && Context.Out >= Context.OutEnd) {
      break;
    }
    Position += Context.FormatCharSize;
    if (Char == '%' || Char == '\n' || Char == '\r') {
      DirectiveState State;
      ResetDirective(&Context, &State);
      if (Char == '%') {
        Position = ReadDirective(&Context, &State, Position);
      } else {
        Position = ReadLineEnd(&Context, &State, Char, Position);
      }
      EmitText(&Context, &State);
    } else {
      // A literal character has no width, precision or flags, so the output
      // stage would emit it unchanged: emit it directly.
      EmitChar(&Context, Char);
    }
  }
  VA_END(Context.Arguments);

  UINT32 Shift = Context.OutCharSize - 1;
  if (CountOnly) {
    return Context.Total >> Shift;
  }
  UINT32 Written = (UINT32)((UINTN)(Context.Out - Context.OutStart) >> Shift);
  // The terminator goes at Out, which is never beyond OutEnd.
  FillOutput(Context.Out, Context.OutEnd + Context.OutCharSize, 1, 0, Context.OutCharSize);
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
