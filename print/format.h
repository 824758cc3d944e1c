// The formatted print engine: formats a 1-byte or 2-byte format string and its
// arguments into a caller's bounded buffer of 1-byte or 2-byte characters.
#pragma once

#include "platform/efi_types.h"

// Mode flags a caller may pass to FormatCore; every other bit is ignored.
constexpr UINT32 FMT_OUT_2BYTE = 0x0040;
constexpr UINT32 FMT_FORMAT_2BYTE = 0x0100;
constexpr UINT32 FMT_COUNT_ONLY = 0x2000;

// The largest buffer size and the longest format, in characters.
constexpr UINT32 FORMAT_MAX_CHARS = 1000000;

// Formats into Buffer (BufferSize characters, terminator included) and
// returns the number of characters written, or in count-only mode the number
// the text has; 0 when the arguments are rejected.
UINT32 FormatCore(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags, const VOID *Format,
                  VA_LIST Arguments);

// These two are called from outside the module's own code (the emulator calls
// them inside the image), so they keep C linkage and the C calling convention.
extern "C" {
UINT32 EFIAPI FormatToBuffer(CHAR8 *Buffer, UINT32 BufferSize, const CHAR8 *Format,
                             VA_LIST Arguments);
UINT32 EFIAPI FormatVariadic(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags,
                             const VOID *Format, ...);
}

// Writes Character Count times from Position, CharSize bytes each (low byte
// first), never at or beyond End; returns the position after the last one
// written. A Count of 0 or below writes nothing.
UINT8 *FillOutput(UINT8 *Position, UINT8 *End, INT32 Count, UINT32 Character,
                  UINT32 CharSize);

// Characters before the terminator of a 1-byte or 2-byte text (0 for null).
// No character past position FORMAT_MAX_CHARS is looked at: a text without a
// terminator up to there measures FORMAT_MAX_CHARS + 1.
UINT32 BoundedLength8(const CHAR8 *Text);
UINT32 BoundedLength16(const CHAR16 *Text);
