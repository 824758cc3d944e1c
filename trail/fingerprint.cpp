// Module-entry markers and GUID fingerprints, read from formatted message
// text. Every read is bounded by the text's length.
#include "trail/fingerprint.h"

namespace {

// ".ENTRY(" and "PEICORE.ENTRY(" are compared four characters at a time: a
// word of text with bit 5 set in the bytes that hold marker letters is
// compared with the marker in lower case. Setting bit 5 maps exactly the
// upper- and lower-case form of a letter onto the lower-case one; '.' and
// '(' are compared as they are, so their 0x20-apart neighbours do not match.
constexpr UINT32 ENTRY_MARKER_CHARS = 7;  // ".ENTRY("
constexpr UINT32 CORE_PREFIX_CHARS = 7;   // "PEICORE", before the ".ENTRY("

// Four characters as one little-endian word, first character lowest.
constexpr UINT32 Word(CHAR8 A, CHAR8 B, CHAR8 C, CHAR8 D) {
  return (UINT32)(UINT8)A | (UINT32)(UINT8)B << 8 | (UINT32)(UINT8)C << 16 | (UINT32)(UINT8)D << 24;
}
// The four characters at Text as one word: one load. (Composed from four
// bytes, clang -Oz keeps four loads and the shifts, 16 bytes a use more.)
// Word() builds the constants in the same order on a little-endian machine,
// which the image and every host tool run on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "markers are compared as little-endian words");
__attribute__((always_inline)) inline UINT32 WordAt(const CHAR8 *Text) {
  UINT32 Value;
  __builtin_memcpy(&Value, Text, sizeof Value);
  return Value;
}

constexpr UINT32 LETTERS = 0x20202020u;
// ".ENT" and "TRY(": the first and last four characters of ".ENTRY(".
constexpr UINT32 ENTRY_HEAD = Word('.', 'e', 'n', 't');
constexpr UINT32 ENTRY_HEAD_LETTERS = LETTERS & ~0xFFu;
constexpr UINT32 ENTRY_TAIL = Word('t', 'r', 'y', '(');
constexpr UINT32 ENTRY_TAIL_LETTERS = LETTERS & ~0xFF000000u;
// "PEIC" and "CORE": the first and last four characters of "PEICORE".
constexpr UINT32 CORE_HEAD = Word('p', 'e', 'i', 'c');
constexpr UINT32 CORE_TAIL = Word('c', 'o', 'r', 'e');

constexpr UINT32 GUID_TEXT_BYTES = 16;
// The fingerprint keeps the first four GUID bytes as they are.
constexpr UINT32 FINGERPRINT_LEADING_BYTES = 4;
constexpr UINT32 FINGERPRINT_SUM_BYTE = 4;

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

// The character at Position, or 0 (not a hex digit, not '-') when Position
// lies at or beyond the end of the text.
CHAR8 CharAt(const CHAR8 *Text, UINT32 Length, UINT32 Position) {
  return Position < Length ? Text[Position] : (CHAR8)0;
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
  // pass finds both: a position that starts ".ENTRY(" within the text is an
  // entry, and a core entry when "PEICORE" stands before it.
  if (Text == nullptr || Length < ENTRY_MARKER_CHARS) {
    return 0;
  }
  UINT32 Found = 0;
  // One index for the scan and the test for room before it; a test of the
  // dot alone passes most positions in two instructions.
  for (UINT32 At = 0; At <= Length - ENTRY_MARKER_CHARS; ++At) {
    const CHAR8 *Dot = Text + At;
    if (*Dot != '.' || (WordAt(Dot) | ENTRY_HEAD_LETTERS) != ENTRY_HEAD ||
        (WordAt(Dot + 3) | ENTRY_TAIL_LETTERS) != ENTRY_TAIL) {
      continue;
    }
    Found = TRAIL_ENTRY_MARKER;
    if (At >= CORE_PREFIX_CHARS && (WordAt(Dot - CORE_PREFIX_CHARS) | LETTERS) == CORE_HEAD &&
        (WordAt(Dot - 4) | LETTERS) == CORE_TAIL) {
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
  *Fingerprint = EntryFingerprint{};
  if (Text == nullptr) {
    return FALSE;
  }

  // The first '[' whose closing ']' stands exactly one GUID text further on,
  // whatever lies between. Length - Open > CLOSE_OFFSET also keeps Open
  // below Length.
  constexpr UINT32 CLOSE_OFFSET = TRAIL_GUID_TEXT_CHARS + 1;
  UINT32 Open = 0;
  for (;; ++Open) {
    if (Length - Open <= CLOSE_OFFSET) {
      return FALSE;
    }
    if (Text[Open] == '[' && Text[Open + CLOSE_OFFSET] == ']') {
      break;
    }
  }

  // Each byte is two characters, either of which may be any character (a
  // non-hex one's 16 masks to the digit 0), and one '-' may follow any pair.
  // Unusual placements of the dashes walk past the closing bracket, so every
  // read is checked against Length: a position at or beyond it reads as 0,
  // neither a digit nor a dash. One digit a round: the byte just completed
  // is the low 8 bits of Value.
  UINT32 Position = Open + 1;
  UINT32 Value = 0;
  UINT8 Sum = 0;
  for (UINT32 Digits = 1; Digits <= 2 * GUID_TEXT_BYTES; ++Digits) {
    Value = Value << 4 | (HexNibble(CharAt(Text, Length, Position++)) & 15);
    if (Digits % 2 != 0) {
      continue;
    }
    Sum = (UINT8)(Sum + Value);
    if (Digits <= 2 * FINGERPRINT_LEADING_BYTES) {
      Fingerprint->Bytes[Digits / 2 - 1] = (UINT8)Value;
    }
    if (CharAt(Text, Length, Position) == '-') {
      ++Position;
    }
  }
  Fingerprint->Bytes[FINGERPRINT_SUM_BYTE] = Sum;
  return TRUE;
}
