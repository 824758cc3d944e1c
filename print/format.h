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
UINT32 EFIAPI FormatVariadic(VOID *Buffer, UINT32 BufferSize, UINT32 ModeFlags, const VOID *Format,
                             ...);
}
