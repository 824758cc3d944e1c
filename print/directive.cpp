// The directive reader: flags, width, precision and size letters after a
// '%', the arguments they take, and the conversions that produce plain text.
#include "print/engine.h"

namespace {

constexpr UINT8 NULL_STRING_TEXT[] = "<null string>";
// A 2-byte text with no character: what a directive cut off by the end of
// the format shows.
constexpr UINT8 EMPTY_TEXT[] = {0, 0};

inline VOID StoreNumber(DirectiveState *State, UINT32 Value) {
  if ((State->Flags & FMT_PRECISION_SET) != 0) {
    State->Precision = Value;
  } else {
    State->Width = (INT32)Value;
    State->Flags |= FMT_WIDTH_SET;
  }
}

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

const UINT8 *ReadDirective(FormatContext *Context, DirectiveState *State,
                           const UINT8 *Position) {
  UINT32 Char;
  for (;;) {
    Char = ReadFormatChar(Context, Position);
    if (Char == 0) {
      // The format ends inside the directive: an empty text, so only the
      // fill of a given width comes out. The terminator stays for the scan.
      State->Precision = 0;
      State->Text = EMPTY_TEXT;
      State->Flags |= FMT_TEXT_2BYTE;
      return Position;
    }
    Position += Context->FormatCharSize;
    if (Char == '-') {
      State->Flags |= FMT_LEFT;
    } else if (Char == '+') {
      State->Flags |= FMT_PLUS;
    } else if (Char == ' ') {
      State->Flags |= FMT_SPACE;
    } else if (Char == ',') {
      State->Flags |= FMT_GROUP;
    } else if (Char == 'l' || Char == 'L') {
      State->Flags |= FMT_VALUE_64;
    } else if (Char == '.') {
      State->Flags |= FMT_PRECISION_SET;
    } else if (Char == '*') {
      StoreNumber(State, VA_ARG(Context->Arguments, UINT32));
    } else if (Char >= '0' && Char <= '9') {
      if (Char == '0' && (State->Flags & FMT_PRECISION_SET) == 0) {
        State->Flags |= FMT_ZERO_FILL;
      }
      // The number wraps in 32 bits, without notice, when it is too long.
      UINT32 Value = Char - '0';
      for (;;) {
        UINT32 Digit = ReadFormatChar(Context, Position);
        if (Digit < '0' || Digit > '9') {
          break;
        }
        Value = Value * 10 + (Digit - '0');
        Position += Context->FormatCharSize;
      }
      StoreNumber(State, Value);
    } else {
      break;
    }
  }

  // A precision that is negative as a signed number acts as if none had
  // been given, as in C.
  if ((State->Flags & FMT_PRECISION_SET) != 0 && (INT32)State->Precision < 0) {
    State->Flags &= (UINT16)~FMT_PRECISION_SET;
    State->Precision = 1;
  }

  switch (Char) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      RenderNumber(Context, State, Char);
      break;
    case 'a':
    case 's':
    case 'S':
      RenderString(Context, State, Char);
      break;
    case 'c':
      SetSingleChar(Context, State, VA_ARG(Context->Arguments, UINT32) & 0xFFFF);
      break;
    case 'g':
      RenderGuid(Context, State);
      break;
    case 't':
      RenderTime(Context, State);
      break;
    case 'r':
      RenderStatus(Context, State);
      break;
    case '\n':
    case '\r':
      Position = ReadLineEnd(Context, State, Char, Position);
      break;
    default:
      // '%' and every character without a meaning of its own print
      // themselves, with the directive's width and justification.
      SetSingleChar(Context, State, Char);
      break;
  }
  return Position;
}
