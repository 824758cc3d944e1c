// Internal records and stages of the format engine, shared by the frame, the
// directive reader, the numeric conversions and the record renderers.
#pragma once

#include "print/format.h"

// Directive flags; they share the 16-bit space of the mode flags.
constexpr UINT16 FMT_LEFT = 0x0001;
constexpr UINT16 FMT_PLUS = 0x0002;
constexpr UINT16 FMT_SPACE = 0x0004;
constexpr UINT16 FMT_GROUP = 0x0008;
constexpr UINT16 FMT_VALUE_64 = 0x0010;
constexpr UINT16 FMT_ZERO_FILL = 0x0020;
constexpr UINT16 FMT_HEX = 0x0080;
constexpr UINT16 FMT_WIDTH_SET = 0x0200;
constexpr UINT16 FMT_TEXT_2BYTE = 0x0400;
constexpr UINT16 FMT_PRECISION_SET = 0x0800;
constexpr UINT16 FMT_DIGITS = 0x1000;
constexpr UINT16 FMT_UNSIGNED = 0x4000;

constexpr UINT32 FMT_MODE_MASK = FMT_OUT_2BYTE | FMT_FORMAT_2BYTE | FMT_COUNT_ONLY;

// Scratch text of one directive: digits of a number, or a GUID, time or
// status text (at most 37 characters and a terminator).
constexpr UINT32 RENDER_BUFFER_CHARS = 38;

// State of one FormatCore call; lives on that call's stack.
struct FormatContext {
  UINT8 *Out;       // next output character; null when there is no buffer
  UINT8 *OutEnd;    // place of the terminator: no text is written there
  UINT32 OutCharSize;
  UINT32 FormatCharSize;
  UINT32 ModeFlags;  // the caller's mode flags, masked
  UINT32 Total;      // bytes of text produced so far, also those dropped
  VA_LIST Arguments;
  UINT8 RenderBuffer[RENDER_BUFFER_CHARS];
};

// State of one format character or directive.
struct DirectiveState {
  UINT16 Flags;
  INT32 Width;
  UINT32 Precision;
  const UINT8 *Text;
  UINT32 TextLength;
  UINT32 SignChar;
  BOOLEAN Grouping;
  UINT32 GroupPhase;
};

// Sets State to a plain directive in the context's mode: no flags, width or
// text, a precision of one.
VOID ResetDirective(const FormatContext *Context, DirectiveState *State);

// One format character at Position: its bytes, low byte first, masked.
inline UINT32 ReadFormatChar(const FormatContext *Context, const UINT8 *Position) {
  UINT32 Char = Position[0];
  if (Context->FormatCharSize == 2) {
    Char |= (UINT32)Position[1] << 8;
  }
  return Char;
}

// Turns a directive's or a literal's DirectiveState into output characters.
VOID EmitText(FormatContext *Context, DirectiveState *State);

// Sets the text of a line end whose first character Char has been consumed;
// Position is the next format character. Returns the position after the
// line end (its partner character consumed when it is there).
const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position);

// Reads the directive after a '%' at Position and fills State; returns the
// position of the next format character (the terminator is not consumed).
const UINT8 *ReadDirective(FormatContext *Context, DirectiveState *State,
                           const UINT8 *Position);

// Numeric conversions 'd', 'u', 'x', 'X', 'p'.
VOID RenderNumber(FormatContext *Context, DirectiveState *State, UINT32 Conversion);

// The directive "%[0][width][l]c" for c among 'd', 'u', 'x', 'X', with no
// other flag and a width below 100 (0 when none is given), for 1-byte output
// that is written: renders it straight into the output, with the text the
// general road would give. Value64 says an 'l' or 'L' was given.
VOID EmitPlainNumber(FormatContext *Context, UINT32 Conversion, UINT32 Width, BOOLEAN ZeroFill,
                     BOOLEAN Value64);

// 'g', 't' and 'r': an EFI_GUID, an EFI_TIME, an EFI_STATUS as text.
VOID RenderGuid(FormatContext *Context, DirectiveState *State);
VOID RenderTime(FormatContext *Context, DirectiveState *State);
VOID RenderStatus(FormatContext *Context, DirectiveState *State);

// Writes 0 at Buffer[0] and the digits of Value from Buffer[1] on, least
// significant first; returns the position of the most significant digit.
UINT8 *ValueToDigits(UINT8 *Buffer, UINT32 Radix, UINT64 Value);
