// Module-entry markers and GUID fingerprints, read from formatted message
// text. Every read is bounded by the text's length.
#include "trail/fingerprint.h"

namespace {

constexpr CHAR8 ENTRY_MARKER[] = ".ENTRY(";
constexpr UINT32 ENTRY_MARKER_CHARS = sizeof(ENTRY_MARKER) - 1;
constexpr CHAR8 CORE_ENTRY_MARKER[] = "PEICORE.ENTRY(";
// The characters of CORE_ENTRY_MARKER before its ".ENTRY(".
constexpr UINT32 CORE_PREFIX_CHARS = sizeof(CORE_ENTRY_MARKER) - 1 - ENTRY_MARKER_CHARS;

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

// TRUE when the Chars characters at Text match Marker; all lie within the
// text.
bool MatchesAt(const CHAR8 *Text, const CHAR8 *Marker, UINT32 Chars) {
  for (UINT32 I = 0; I < Chars; ++I) {
    if (!MarkerCharMatches(Marker[I], Text[I])) {
      return false;
    }
  }
  return true;
}

// The character at Position, or 0 (not a hex digit, not '-') when Position
// lies at or beyond the end of the text.
CHAR8 CharAt(const CHAR8 *Text, UINT32 Length, UINT32 Position) {
  return Position < Length ? Text[Position] : (CHAR8)0;
}

// The value of a hexadecimal digit (either case), or 16 for any other
// character: one subtraction and comparison per digit range, and setting
// bit 5 folds 'A'..'F' onto 'a'..'f' (nothing else lands there).
UINT32 HexNibble(CHAR8 Character) {
  UINT32 Digit = (UINT8)Character - (UINT32)'0';
  if (Digit < 10) {
    return Digit;
  }
  Digit = ((UINT8)Character | 0x20u) - (UINT32)'a';
  return Digit < 6 ? Digit + 10 : 16;
}

}  // namespace

BOOLEAN HexDigitValue(CHAR8 Character, UINT8 *Value) {
  UINT32 Nibble = HexNibble(Character);
  if (Nibble > 15) {
    return FALSE;
  }
  *Value = (UINT8)Nibble;
  return TRUE;
}

UINT32 FindEntryMarkers(const CHAR8 *Text, UINT32 Length) {
  // Every "PEICORE.ENTRY(" holds a ".ENTRY(" seven characters in, so one
  // pass over the dots finds both: a dot that starts ".ENTRY(" within the
  // text is an entry, and a core entry when "PEICORE" stands before it.
  if (Text == nullptr || Length < ENTRY_MARKER_CHARS) {
    return 0;
  }
  UINT32 Found = 0;
  const CHAR8 *Last = Text + (Length - ENTRY_MARKER_CHARS);
  for (const CHAR8 *Dot = Text; Dot <= Last; ++Dot) {
    if (*Dot != '.' || !MatchesAt(Dot, ENTRY_MARKER, ENTRY_MARKER_CHARS)) {
      continue;
    }
    Found = TRAIL_ENTRY_MARKER;
    if ((UINT32)(Dot - Text) >= CORE_PREFIX_CHARS &&
        MatchesAt(Dot - CORE_PREFIX_CHARS, CORE_ENTRY_MARKER, CORE_PREFIX_CHARS)) {
      return TRAIL_ENTRY_MARKER | TRAIL_CORE_ENTRY_MARKER;
    }
  }
  return Found;
}

BOOLEAN FindEntryMarker(const CHAR8 *Text, UINT32 Length) {
  return (FindEntryMarkers(Text, Length) & TRAIL_ENTRY_MARKER) != 0;
}

BOOLEAN FindCoreEntryMarker(const CHAR8 *Text, UINT32 Length) {
  return (FindEntryMarkers(Text, Length) & TRAIL_CORE_ENTRY_MARKER) != 0;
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
    // A non-hex character's 16 masks to the digit 0.
    UINT8 Value = (UINT8)(((HexNibble(CharAt(Text, Length, Position)) & 15) << 4) +
                          (HexNibble(CharAt(Text, Length, Position + 1)) & 15));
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
