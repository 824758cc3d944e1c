// Module-entry markers and GUID fingerprints, read from formatted message
// text. Every read is bounded by the text's length.
#include "trail/fingerprint.h"

namespace {

constexpr CHAR8 ENTRY_MARKER[] = ".ENTRY(";
constexpr UINT32 ENTRY_MARKER_CHARS = sizeof(ENTRY_MARKER) - 1;
constexpr CHAR8 CORE_ENTRY_MARKER[] = "PEICORE.ENTRY(";
constexpr UINT32 CORE_ENTRY_MARKER_CHARS = sizeof(CORE_ENTRY_MARKER) - 1;

constexpr UINT32 GUID_TEXT_BYTES = 16;
// The fingerprint keeps the first four GUID bytes as they are.
constexpr UINT32 FINGERPRINT_LEADING_BYTES = 4;
constexpr UINT32 FINGERPRINT_SUM_BYTE = 4;

// A marker letter matches its upper- or lower-case ASCII form; other marker
// characters ('.', '(') match only themselves.
bool MarkerCharMatches(CHAR8 Pattern, CHAR8 Character) {
  if (Character == Pattern) {
    return true;
  }
  return Pattern >= 'A' && Pattern <= 'Z' && Character == (CHAR8)(Pattern | 0x20);
}

BOOLEAN FindMarker(const CHAR8 *Text, UINT32 Length, const CHAR8 *Marker, UINT32 MarkerChars) {
  if (Text == nullptr) {
    return FALSE;
  }
  for (UINT32 Start = 0; Start < Length; ++Start) {
    UINT32 Matched = 0;
    // Stops at the first mismatch; a position at or past Length never
    // matches, so nothing past the text is looked at.
    while (Matched < MarkerChars && Start + Matched < Length &&
           MarkerCharMatches(Marker[Matched], Text[Start + Matched])) {
      ++Matched;
    }
    if (Matched == MarkerChars) {
      return TRUE;
    }
  }
  return FALSE;
}

// The character at Position, or 0 (not a hex digit, not '-') when Position
// lies at or beyond the end of the text.
CHAR8 CharAt(const CHAR8 *Text, UINT32 Length, UINT32 Position) {
  return Position < Length ? Text[Position] : (CHAR8)0;
}

}  // namespace

BOOLEAN HexDigitValue(CHAR8 Character, UINT8 *Value) {
  if (Character >= '0' && Character <= '9') {
    *Value = (UINT8)(Character - '0');
  } else if (Character >= 'A' && Character <= 'F') {
    *Value = (UINT8)(Character - 'A' + 10);
  } else if (Character >= 'a' && Character <= 'f') {
    *Value = (UINT8)(Character - 'a' + 10);
  } else {
    return FALSE;
  }
  return TRUE;
}

BOOLEAN FindEntryMarker(const CHAR8 *Text, UINT32 Length) {
  return FindMarker(Text, Length, ENTRY_MARKER, ENTRY_MARKER_CHARS);
}

BOOLEAN FindCoreEntryMarker(const CHAR8 *Text, UINT32 Length) {
  return FindMarker(Text, Length, CORE_ENTRY_MARKER, CORE_ENTRY_MARKER_CHARS);
}

BOOLEAN ParseGuidFingerprint(const CHAR8 *Text, UINT32 Length, EntryFingerprint *Fingerprint) {
  for (UINT32 I = 0; I < TRAIL_FINGERPRINT_BYTES; ++I) {
    Fingerprint->Bytes[I] = 0;
  }
  if (Text == nullptr) {
    return FALSE;
  }

  // The first '[' whose closing ']' stands exactly one GUID text further on,
  // whatever lies between.
  constexpr UINT32 CLOSE_OFFSET = TRAIL_GUID_TEXT_CHARS + 1;
  UINT32 Open = 0;
  bool Found = false;
  for (; Open < Length && Length - Open > CLOSE_OFFSET; ++Open) {
    if (Text[Open] == '[' && Text[Open + CLOSE_OFFSET] == ']') {
      Found = true;
      break;
    }
  }
  if (!Found) {
    return FALSE;
  }

  UINT32 Position = Open + 1;
  UINT8 Sum = 0;
  for (UINT32 Byte = 0; Byte < GUID_TEXT_BYTES; ++Byte) {
    // Each nibble starts at 0, so a non-hex character never leaves a byte
    // built from an unset value.
    UINT8 High = 0;
    UINT8 Low = 0;
    HexDigitValue(CharAt(Text, Length, Position), &High);
    HexDigitValue(CharAt(Text, Length, Position + 1), &Low);
    UINT8 Value = (UINT8)((High << 4) + Low);
    Sum = (UINT8)(Sum + Value);
    if (Byte < FINGERPRINT_LEADING_BYTES) {
      Fingerprint->Bytes[Byte] = Value;
    }
    Position += 2;
    // Dashes may stand after any pair; unusual placements walk the position
    // past the closing bracket, where CharAt keeps every read in bounds.
    if (CharAt(Text, Length, Position) == '-') {
      ++Position;
    }
  }
  Fingerprint->Bytes[FINGERPRINT_SUM_BYTE] = Sum;
  return TRUE;
}
