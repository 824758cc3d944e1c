// Recognition of module-entry messages and the fingerprint taken from the
// GUID they carry. Pure text work with no hardware access, so host tools
// build this file natively and fingerprint text exactly as the module does.
#pragma once

#include "platform/efi_types.h"

constexpr UINT32 TRAIL_FINGERPRINT_BYTES = 5;

// Bytes 0..3: the first four GUID bytes in text order (the eight digits
// before the first '-'); byte 4: the sum modulo 256 of all sixteen bytes.
typedef struct {
  UINT8 Bytes[TRAIL_FINGERPRINT_BYTES];
} EntryFingerprint;

// Characters between the brackets of a GUID: its 36-character text form.
constexpr UINT32 TRAIL_GUID_TEXT_CHARS = 36;

// Stores the value of a hexadecimal digit (either case) in *Value and returns
// TRUE; for any other character leaves *Value alone and returns FALSE.
BOOLEAN HexDigitValue(CHAR8 Character, UINT8 *Value);

// TRUE when ".ENTRY(" (letters in either case) lies within the first Length
// characters of Text.
BOOLEAN FindEntryMarker(const CHAR8 *Text, UINT32 Length);
// TRUE when "PEICORE.ENTRY(" (letters in either case) lies within the first
// Length characters of Text.
BOOLEAN FindCoreEntryMarker(const CHAR8 *Text, UINT32 Length);

// Both markers in one pass: TRAIL_ENTRY_MARKER when FindEntryMarker would
// give TRUE, with TRAIL_CORE_ENTRY_MARKER when FindCoreEntryMarker would too;
// 0 otherwise.
constexpr UINT32 TRAIL_ENTRY_MARKER = 1;
constexpr UINT32 TRAIL_CORE_ENTRY_MARKER = 2;
UINT32 FindEntryMarkers(const CHAR8 *Text, UINT32 Length);

// Fingerprints the first bracketed 36-character GUID text in the first Length
// characters of Text. Reads nothing at or beyond Length: such positions count
// as non-hex characters, and a non-hex character counts as the digit 0.
// Without a bracketed GUID the fingerprint is all zero and the result FALSE.
BOOLEAN ParseGuidFingerprint(const CHAR8 *Text, UINT32 Length, EntryFingerprint *Fingerprint);
