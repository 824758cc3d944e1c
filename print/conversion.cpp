// What each conversion character makes of its directive: the text
// conversions ('a', 's', 'S', 'c', '%', line ends and every character
// without a meaning of its own) here, numbers in number.cpp, GUIDs, times and
// status codes in render.cpp.
#include "print/engine.h"

namespace {

constexpr UINT8 NULL_STRING_TEXT[] = "<null string>";
// A 2-byte text with no character: what a directive cut off by the end of
// the format shows.
constexpr UINT8 EMPTY_TEXT[] = {0, 0};

// The text is Char alone, as a one-character 2-byte text in the render
// buffer.
inline VOID SetSingleChar(FormatContext *Context, DirectiveState *State, UINT32 Char) {
  Context->RenderBuffer[0] = (UINT8)Char;
  Context->RenderBuffer[1] = (UINT8)(Char >> 8);
  Context->RenderBuffer[2] = 0;
  Context->RenderBuffer[3] = 0;
  State->Text = Context->RenderBuffer;
  State->Flags |= FMT_TEXT_2BYTE;
}

VOID RenderString(FormatContext *Context, DirectiveState *State, UINT32 Conversion) {
  const UINT8 *Text = (const UINT8 *)VA_ARG(Context->Arguments, VOID *);
  if (Text == nullptr) {
    State->Text = NULL_STRING_TEXT;
  } else {
    State->Text = Text;
    if (Conversion != 'a') {
      State->Flags |= FMT_TEXT_2BYTE;
    }
  }
  // Without a precision the whole string is shown and no minimum applies.
  if ((State->Flags & FMT_PRECISION_SET) == 0) {
    State->Precision = 0;
  }
}

}  // namespace

const UINT8 *RenderConversion(FormatContext *Context, DirectiveState *State, UINT32 Conversion,
                              const UINT8 *Position) {
  switch (Conversion) {
    case 0:
      // The format ends inside the directive: an empty text, so only the
      // fill of a given width comes out.
      State->Precision = 0;
      State->Text = EMPTY_TEXT;
      State->Flags |= FMT_TEXT_2BYTE;
      break;
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p': RenderNumber(Context, State, Conversion); break;
    case 'a':
    case 's':
    case 'S': RenderString(Context, State, Conversion); break;
    case 'c': SetSingleChar(Context, State, VA_ARG(Context->Arguments, UINT32) & 0xFFFF); break;
    case 'g': RenderGuid(Context, State); break;
    case 't': RenderTime(Context, State); break;
    case 'r': RenderStatus(Context, State); break;
    case '\n':
    case '\r': Position = ReadLineEnd(Context, State, Conversion, Position); break;
    default:
      // '%' and every character without a meaning of its own print
      // themselves, with the directive's width and justification.
      SetSingleChar(Context, State, Conversion);
      break;
  }
  return Position;
}

const UINT8 *ConvertDirective(FormatContext *Context, DirectiveState *State,
                              const UINT8 *Position) {
  UINT32 Conversion;
  Position = ReadDirective(Context, State, Position, &Conversion);
  return RenderConversion(Context, State, Conversion, Position);
}
