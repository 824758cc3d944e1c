// The directive reader: flags, width, precision and size letters after a
// '%', with the arguments of its '*'s, up to the conversion character. What
// the conversion makes of them is in conversion.cpp.
#include "print/engine.h"

namespace {

// The flags of '+', ',' and '-', a byte each from the lowest.
constexpr UINT32 FLAG_BYTES = FMT_PLUS | FMT_GROUP << 8 | FMT_LEFT << 16;
static_assert(',' == '+' + 1 && '-' == '+' + 2 && (FMT_PLUS | FMT_GROUP | FMT_LEFT) <= 0xFF,
              "three flag characters in a row, each flag within a byte");

inline VOID StoreNumber(DirectiveState *State, UINT32 Value) {
  if ((State->Flags & FMT_PRECISION_SET) != 0) {
    State->Precision = Value;
  } else {
    State->Width = (INT32)Value;
    State->Flags |= FMT_WIDTH_SET;
  }
}

}  // namespace

const UINT8 *ReadDirective(FormatContext *Context, DirectiveState *State, const UINT8 *Position,
                           UINT32 *Conversion) {
  UINT32 Char;
  for (;;) {
    Char = ReadFormatChar(Context, Position);
    if (Char == 0) {
      // The format ends inside the directive; the terminator stays for the
      // scan.
      break;
    }
    Position += Context->FormatCharSize;
    // Every flag, digit and '*' lies at or below '9', and the size letters
    // are the only characters above it that do not end the directive: a
    // conversion letter is known after one test, a digit after two.
    if (Char > '9') {
      if ((Char | 0x20) != 'l') {
        break;
      }
      State->Flags |= FMT_VALUE_64;
    } else if (Char >= '0' || Char == '*') {
      // A width or precision: the digits, or the next argument for '*'.
      UINT32 Value;
      if (Char == '*') {
        Value = NextArgument32(Context);
      } else {
        if (Char == '0' && (State->Flags & FMT_PRECISION_SET) == 0) {
          State->Flags |= FMT_ZERO_FILL;
        }
        // The number wraps in 32 bits, without notice, when it is too long.
        Value = Char - '0';
        for (;;) {
          UINT32 Digit = ReadFormatChar(Context, Position);
          if (Digit < '0' || Digit > '9') {
            break;
          }
          Value = Value * 10 + (Digit - '0');
          Position += Context->FormatCharSize;
        }
      }
      StoreNumber(State, Value);
    } else if (Char - '+' < 3) {
      // '+', ',' and '-', one after another: their flags are the bytes of
      // one constant.
      State->Flags |= (UINT16)((FLAG_BYTES >> ((Char - '+') * 8)) & 0xFF);
    } else if (Char == ' ') {
      State->Flags |= FMT_SPACE;
    } else if (Char == '.') {
      State->Flags |= FMT_PRECISION_SET;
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
  *Conversion = Char;
  return Position;
}
