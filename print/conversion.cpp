// What each conversion character makes of its directive: the text
// conversions ('a', 's', 'S', 'c', '%', line ends and every character
// without a meaning of its own) here, numbers in number.cpp, GUIDs, times and
// status codes in render.cpp.
#include "print/engine.h"

namespace {

// Returns the coded table's text to show for a null string, else TEXT_NONE.
UINT32 RenderString(FormatContext *Context, DirectiveState *State, UINT32 Conversion) {
  const UINT8 *Text = (const UINT8 *)NextPointer(Context);
  // Without a precision the whole string is shown and no minimum applies.
  if ((State->Flags & FMT_PRECISION_SET) == 0) {
    State->Precision = 0;
  }
  if (Text == nullptr) {
    return TEXT_NULL_STRING;
  }
  State->Text = Text;
  State->Flags |= Conversion == 'a' ? 0 : FMT_TEXT_2BYTE;
  return TEXT_NONE;
}

}  // namespace

const UINT8 *RenderConversion(FormatContext *Context, DirectiveState *State, UINT32 Conversion,
                              const UINT8 *Position) {
  // A text of the coded table (a status name or a null argument's text)
  // is written out in one place.
  UINT32 TableText = TEXT_NONE;
  // Most conversions write their text into the render buffer; the others
  // (numbers, strings, line ends) point State at their own.
  State->Text = Context->RenderBuffer;
  switch (Conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p': RenderNumber(Context, State, Conversion); break;
    case 'a':
    case 's':
    case 'S': TableText = RenderString(Context, State, Conversion); break;
    case 'c': SetSingleChar(Context, State, NextArgument32(Context) & 0xFFFF); break;
    case 'g': TableText = RenderGuid(Context, State); break;
    case 't': TableText = RenderTime(Context, State); break;
    case 'r': TableText = RenderStatus(Context, State); break;
    case '\n':
    case '\r': Position = ReadLineEnd(Context, State, Conversion, Position); break;
    case 0:
      // The format ends inside the directive: an empty 2-byte text (the
      // terminator as its character), so only the fill of a given width
      // comes out.
      State->Precision = 0;
      SetSingleChar(Context, State, 0);
      break;
    default:
      // '%' and every character without a meaning of its own print
      // themselves, with the directive's width and justification.
      SetSingleChar(Context, State, Conversion);
      break;
  }
  if (TableText < TEXT_NONE) {
    SetTableText(Context, State, TableText);
  }
  return Position;
}
