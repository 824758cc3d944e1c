// 'g', 't' and 'r': an EFI_GUID, an EFI_TIME and an EFI_STATUS in their fixed
// text forms, written into the render buffer.
#include "print/engine.h"

namespace {

constexpr UINT32 SUCCESS_TEXT_COUNT = 6;
constexpr UINT32 ERROR_TEXT_COUNT = 33;
constexpr UINT32 STATUS_TEXT_COUNT = SUCCESS_TEXT_COUNT + ERROR_TEXT_COUNT;
constexpr UINT32 TABLE_TEXT_COUNT = STATUS_TEXT_COUNT + 3;

// The fixed texts as they are shown, one after another, each with its
// terminator: success and the warnings (indexed by the status itself), the
// errors (indexed by the error code less 1), then what a null string, GUID
// and time show (TEXT_NULL_STRING on). The image does not hold them in this
// form but coded with the words below (TEXT_TABLE).
constexpr char PLAIN_TEXTS[] =
    "Success\0"
    "Warning Unknown Glyph\0"
    "Warning Delete Failure\0"
    "Warning Write Failure\0"
    "Warning Buffer Too Small\0"
    "Warning Stale Data\0"
    "Load Error\0"
    "Invalid Parameter\0"
    "Unsupported\0"
    "Bad Buffer Size\0"
    "Buffer Too Small\0"
    "Not Ready\0"
    "Device Error\0"
    "Write Protected\0"
    "Out of Resources\0"
    "Volume Corrupt\0"
    "Volume Full\0"
    "No Media\0"
    "Media changed\0"
    "Not Found\0"
    "Access Denied\0"
    "No Response\0"
    "No mapping\0"
    "Time out\0"
    "Not started\0"
    "Already started\0"
    "Aborted\0"
    "ICMP Error\0"
    "TFTP Error\0"
    "Protocol Error\0"
    "Incompatible Version\0"
    "Security Violation\0"
    "CRC Error\0"
    "End of Media\0"
    "Reserved (29)\0"
    "Reserved (30)\0"
    "End of File\0"
    "Invalid Language\0"
    "Compromised Data\0"
    "<null string>\0"
    "<null guid>\0"
    "<null time>";
static_assert(sizeof(PLAIN_TEXTS) == 565 + 14 + 12 + 12, "every text and its terminator, once");
static_assert(TEXT_NULL_STRING == STATUS_TEXT_COUNT && TEXT_NULL_GUID == TEXT_NULL_STRING + 1 &&
                  TEXT_NULL_TIME == TEXT_NULL_GUID + 1,
              "the null texts' indices, in the order of the texts");

// Pieces the texts repeat, each ended by a '|' (not part of it): first the
// pieces inside a text, then those that end one, with its terminator. Every
// coded text ends with one of the latter ("\0" alone where no longer one
// fits). Chosen by a greedy search over every substring of the texts, each
// taken while it made the table smaller; the last eight inner ones, of two
// and three letters, save a byte each for a word more to write out in the
// texts that hold them (four instructions more for "Not Found").
constexpr char TEXT_WORDS[] =
    "Warning |Reserved (|Invalid |Volume |Media|Not |No | of |Prot|eady|ces|ed|<null "
    "|ang|End|Res|sta|rit|ou|De|om|"
    "\0| Error\0| Data\0|rted\0|ion\0|e\0|>\0|te Failure\0|Buffer Too Small\0|";

// The coded table, worked out when the engine is compiled, in three parts:
//   the words, from offset 0, one after another, the last character of
//     each with bit 7 set;
//   the coded texts, from TEXT_CODES_AT on: a byte below 0x80 is that
//     character, a byte B at or above 0x80 the word at offset B - 0x80 (so
//     every word starts within the first 128 bytes); a word at or past
//     TEXT_FINAL_WORDS ends the text;
//   a byte for each coded text's start, from TEXT_START_LOW on (see
//     TEXT_START_STEP).
// The texts are written out into the render buffer (the longest has 24
// characters), the words four bytes at a time: a read past a word stays
// inside the table, the coded texts follow the words. 481 bytes where the
// plain status texts with their starts and the three null texts took 642;
// the coding is checked against every plain text below.
constexpr UINT8 TEXT_WORD_CODE = 0x80;

constexpr UINT32 TextWordCount() {
  UINT32 Count = 0;
  for (UINT32 At = 0; At + 1 < sizeof(TEXT_WORDS); At++) {
    Count += TEXT_WORDS[At] == '|' ? 1 : 0;
  }
  return Count;
}
constexpr UINT32 TEXT_WORD_COUNT = TextWordCount();
constexpr UINT32 TEXT_CODES_AT = sizeof(TEXT_WORDS) - 1 - TEXT_WORD_COUNT;

// Where each word starts in TEXT_WORDS and in the table (which holds no
// '|'), and its length.
struct WordList {
  UINT32 Start[TEXT_WORD_COUNT];
  UINT32 Offset[TEXT_WORD_COUNT];
  UINT32 Length[TEXT_WORD_COUNT];
};
constexpr WordList ListWords() {
  WordList Words{};
  UINT32 At = 0;
  for (UINT32 Word = 0; Word < TEXT_WORD_COUNT; Word++) {
    Words.Start[Word] = At;
    Words.Offset[Word] = At - Word;
    while (TEXT_WORDS[At] != '|') {
      At++;
    }
    Words.Length[Word] = At - Words.Start[Word];
    At++;
  }
  return Words;
}
constexpr WordList TEXT_WORD_LIST = ListWords();

constexpr bool EndsText(UINT32 Word) {
  return TEXT_WORDS[TEXT_WORD_LIST.Start[Word] + TEXT_WORD_LIST.Length[Word] - 1] == 0;
}
constexpr UINT32 FirstFinalWord() {
  UINT32 Word = 0;
  while (Word < TEXT_WORD_COUNT && !EndsText(Word)) {
    Word++;
  }
  return Word;
}
constexpr UINT32 TEXT_FINAL_WORDS = TEXT_WORD_LIST.Offset[FirstFinalWord()];

constexpr bool WordMatches(UINT32 Word, UINT32 At) {
  for (UINT32 I = 0; I < TEXT_WORD_LIST.Length[Word]; I++) {
    if (At + I >= sizeof(PLAIN_TEXTS) ||
        PLAIN_TEXTS[At + I] != TEXT_WORDS[TEXT_WORD_LIST.Start[Word] + I]) {
      return false;
    }
  }
  return true;
}

// The shortest coding of each plain text: for each of its positions the
// word that starts the coding with the fewest bytes from there to the end
// (TEXT_WORD_COUNT for a single character; the terminator is never one),
// and where the text starts, plain and coded.
constexpr UINT32 LONGEST_TABLE_TEXT = 32;
constexpr UINT32 NO_CODING = 1000;
struct TextCodings {
  UINT32 PlainStart[TABLE_TEXT_COUNT + 1];
  UINT32 CodedStart[TABLE_TEXT_COUNT + 1];
  UINT8 Choice[TABLE_TEXT_COUNT][LONGEST_TABLE_TEXT];
};
constexpr TextCodings CodeTexts() {
  TextCodings Codings{};
  UINT32 Plain = 0;
  UINT32 Coded = 0;
  for (UINT32 Index = 0; Index < TABLE_TEXT_COUNT; Index++) {
    Codings.PlainStart[Index] = Plain;
    Codings.CodedStart[Index] = Coded;
    UINT32 Length = 1;  // the terminator included
    while (PLAIN_TEXTS[Plain + Length - 1] != 0) {
      Length++;
    }
    UINT32 Fewest[LONGEST_TABLE_TEXT + 1] = {};
    for (UINT32 At = Length; At-- > 0;) {
      Fewest[At] = NO_CODING;
      if (PLAIN_TEXTS[Plain + At] != 0) {
        Fewest[At] = 1 + Fewest[At + 1];
        Codings.Choice[Index][At] = (UINT8)TEXT_WORD_COUNT;
      }
      for (UINT32 Word = 0; Word < TEXT_WORD_COUNT; Word++) {
        UINT32 WordLength = TEXT_WORD_LIST.Length[Word];
        if (At + WordLength <= Length && 1 + Fewest[At + WordLength] < Fewest[At] &&
            WordMatches(Word, Plain + At)) {
          Fewest[At] = 1 + Fewest[At + WordLength];
          Codings.Choice[Index][At] = (UINT8)Word;
        }
      }
    }
    Plain += Length;
    Coded += Fewest[0];
  }
  Codings.PlainStart[TABLE_TEXT_COUNT] = Plain;
  Codings.CodedStart[TABLE_TEXT_COUNT] = Coded;
  return Codings;
}
constexpr TextCodings TEXT_CODINGS = CodeTexts();
constexpr UINT32 TEXT_START_LOW = TEXT_CODES_AT + TEXT_CODINGS.CodedStart[TABLE_TEXT_COUNT];
constexpr UINT32 TEXT_TABLE_SIZE = TEXT_START_LOW + TABLE_TEXT_COUNT;

// A text's start in the table is TEXT_START_STEP bytes a text on from
// the first one, plus the byte stored for it (less TEXT_START_LEAST): the
// coded texts take close to 8 bytes each, so every start fits a byte that
// way and no range test is needed.
constexpr UINT32 TEXT_START_STEP = 8;
constexpr INT32 StartSurplus(UINT32 Index) {
  return (INT32)TEXT_CODINGS.CodedStart[Index] - (INT32)(TEXT_START_STEP * Index);
}
constexpr INT32 LeastStartSurplus() {
  INT32 Least = 0;
  for (UINT32 Index = 0; Index < TABLE_TEXT_COUNT; Index++) {
    Least = StartSurplus(Index) < Least ? StartSurplus(Index) : Least;
  }
  return Least;
}
constexpr INT32 TEXT_START_LEAST = LeastStartSurplus();
constexpr bool EveryStartFitsAByte() {
  for (UINT32 Index = 0; Index < TABLE_TEXT_COUNT; Index++) {
    if (StartSurplus(Index) - TEXT_START_LEAST > 255) {
      return false;
    }
  }
  return true;
}
static_assert(EveryStartFitsAByte(), "every text's start from its index and one byte");

struct TextTable {
  UINT8 Bytes[TEXT_TABLE_SIZE];
};

constexpr TextTable BuildTextTable() {
  TextTable Table{};
  UINT32 Out = 0;
  for (UINT32 Word = 0; Word < TEXT_WORD_COUNT; Word++) {
    for (UINT32 I = 0; I < TEXT_WORD_LIST.Length[Word]; I++) {
      UINT32 Last = I + 1 == TEXT_WORD_LIST.Length[Word] ? 0x80 : 0;
      Table.Bytes[Out++] = (UINT8)((UINT8)TEXT_WORDS[TEXT_WORD_LIST.Start[Word] + I] | Last);
    }
  }
  for (UINT32 Index = 0; Index < TABLE_TEXT_COUNT; Index++) {
    Table.Bytes[TEXT_START_LOW + Index] = (UINT8)(StartSurplus(Index) - TEXT_START_LEAST);
    UINT32 Plain = TEXT_CODINGS.PlainStart[Index];
    for (UINT32 At = 0;;) {
      UINT32 Word = TEXT_CODINGS.Choice[Index][At];
      if (Word == TEXT_WORD_COUNT) {
        Table.Bytes[Out++] = (UINT8)PLAIN_TEXTS[Plain + At];
        At++;
        continue;
      }
      Table.Bytes[Out++] = (UINT8)(TEXT_WORD_CODE + TEXT_WORD_LIST.Offset[Word]);
      if (EndsText(Word)) {
        break;
      }
      At += TEXT_WORD_LIST.Length[Word];
    }
  }
  return Table;
}
constexpr TextTable TEXT_TABLE = BuildTextTable();

// Four bytes in memory order: one unaligned access at run time, byte by
// byte when the compiler checks the table.
constexpr UINT32 Read4(const UINT8 *Bytes) {
  if (__builtin_is_constant_evaluated()) {
    return Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
  }
  return *(const UNALIGNED_UINT32 *)Bytes;
}
constexpr VOID Write4(UINT8 *Bytes, UINT32 Value) {
  if (__builtin_is_constant_evaluated()) {
    Bytes[0] = (UINT8)Value;
    Bytes[1] = (UINT8)(Value >> 8);
    Bytes[2] = (UINT8)(Value >> 16);
    Bytes[3] = (UINT8)(Value >> 24);
    return;
  }
  *(UNALIGNED_UINT32 *)Bytes = Value;
}

// Writes text Index of the coded table Table into Out, its terminator
// included, and returns the position after the terminator; up to three
// bytes after the terminator are written too.
constexpr UINT8 *ExpandTableText(const UINT8 *Table, UINT32 Index, UINT8 *Out) {
  const UINT8 *Code = Table + TEXT_CODES_AT + TEXT_START_LEAST + TEXT_START_STEP * Index +
                      Table[TEXT_START_LOW + Index];
  for (;;) {
    UINT32 Byte = *Code++;
    if (Byte < TEXT_WORD_CODE) {
      *Out++ = (UINT8)Byte;
      continue;
    }
    // The word, four characters at a time; its last has bit 7 set, and the
    // round that holds it moves Out only past it.
    const UINT8 *Word = Table + (Byte - TEXT_WORD_CODE);
    for (;;) {
      UINT32 Chars = Read4(Word);
      Write4(Out, Chars & 0x7F7F7F7Fu);
      UINT32 Last = Chars & 0x80808080u;
      if (Last != 0) {
        Out += ((UINT32)__builtin_ctz(Last) >> 3) + 1;
        break;
      }
      Out += 4;
      Word += 4;
    }
    if (Byte >= TEXT_WORD_CODE + TEXT_FINAL_WORDS) {
      return Out;
    }
  }
}

constexpr bool EveryTableTextExpands() {
  for (UINT32 Word = 0; Word < TEXT_WORD_COUNT; Word++) {
    if (TEXT_WORD_LIST.Offset[Word] >= 0x80 || TEXT_WORD_LIST.Length[Word] == 0 ||
        EndsText(Word) != (TEXT_WORD_LIST.Offset[Word] >= TEXT_FINAL_WORDS)) {
      return false;
    }
  }
  for (UINT32 Index = 0; Index < TABLE_TEXT_COUNT; Index++) {
    // Sized as the render buffer: a write past it fails the check.
    UINT8 Text[RENDER_BUFFER_CHARS] = {};
    ExpandTableText(TEXT_TABLE.Bytes, Index, Text);
    UINT32 Plain = TEXT_CODINGS.PlainStart[Index];
    for (UINT32 At = 0;; At++) {
      if (At >= RENDER_BUFFER_CHARS || Text[At] != (UINT8)PLAIN_TEXTS[Plain + At]) {
        return false;
      }
      if (Text[At] == 0) {
        break;
      }
    }
  }
  return true;
}
static_assert(EveryTableTextExpands(),
              "every word within reach of its code, the words that end a text last, every "
              "text written out as it is shown");
static_assert(TEXT_TABLE_SIZE == 143 + 296 + 42, "the words, the coded texts, the starts");

inline UINT32 ReadU16(const UINT8 *Bytes) { return Bytes[0] | ((UINT32)Bytes[1] << 8); }

// Writes Value (below 65536) in decimal from Out, with leading zeros to at
// least MinDigits digits, as "%0<MinDigits>d" gives it; returns the position
// after the last digit. The digits are made on the stack, in text order,
// and copied out.
__attribute__((noinline)) UINT8 *WriteDecimal(UINT8 *Out, UINT32 Value, UINT32 MinDigits) {
  UINT8 Digits[8];
  UINT8 *End = Digits + sizeof Digits;
  UINT8 *Digit = Digits32(End, 10, Value);
  for (UINT32 Count = (UINT32)(End - Digit); Count < MinDigits; Count++) {
    *Out++ = '0';
  }
  for (; Digit != End; Digit++) {
    *Out++ = *Digit;
  }
  return Out;
}

}  // namespace

VOID SetTableText(FormatContext *Context, DirectiveState *State, UINT32 Index) {
  UINT8 *End = ExpandTableText(TEXT_TABLE.Bytes, Index, Context->RenderBuffer);
  SetKnownLength(State, (UINT32)(End - Context->RenderBuffer) - 1);
}

UINT32 RenderGuid(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Guid = (const UINT8 *)NextPointer(Context);
  if (Guid == nullptr) {
    return TEXT_NULL_GUID;
  }
  // The text "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of Data1,
  // Data2, Data3 and the eight bytes of Data4 gives, written here without a
  // nested format call: every field is exactly as wide as its value, so the
  // text is the 16 bytes as two digits each, Data1 to Data3 most significant
  // byte first (byte I of the text is byte I ^ 3 of the record for the
  // first four, I ^ 1 for the next four), a '-' after text bytes 3, 5, 7
  // and 9. Read byte by byte: the record need not be aligned.
  constexpr UINT32 DASH_AFTER = (1u << 3) | (1u << 5) | (1u << 7) | (1u << 9);
  UINT8 *Out = Context->RenderBuffer;
  for (UINT32 I = 0; I < 16; I++) {
    UINT32 Byte = Guid[I ^ (I < 4 ? 3 : I < 8 ? 1 : 0)];
    Out[0] = HexDigitChar(Byte >> 4);
    Out[1] = HexDigitChar(Byte & 0xF);
    // A '-' always, kept only where one belongs: the next digits (or the
    // terminator) overwrite the others.
    Out[2] = '-';
    Out += 2 + ((DASH_AFTER >> I) & 1);
  }
  *Out = 0;
  SetKnownLength(State, (UINT32)(Out - Context->RenderBuffer));
  return TEXT_NONE;
}

UINT32 RenderTime(FormatContext *Context, DirectiveState *State) {
  const UINT8 *Time = (const UINT8 *)NextPointer(Context);
  if (Time == nullptr) {
    return TEXT_NULL_TIME;
  }
  // The text "%02d/%02d/%04d  %02d:%02d" of Month, Day, Year, Hour and
  // Minute gives, written here without a nested format call. Each value is
  // at most 65535, so the text (at most 22 characters) fits the render
  // buffer. Each field takes the record's byte at the offset in the low
  // four bits of Offsets (offset 0: the 2-byte year, four digits), and all
  // but the last end with the character in the low byte of Separators (a
  // space twice); both move on to the next field by a shift.
  UINT32 Offsets = 0x54032;
  UINT32 Separators = '/' | ('/' << 8) | (' ' << 16) | ((UINT32)':' << 24);
  UINT8 *Out = Context->RenderBuffer;
  for (;;) {
    UINT32 Offset = Offsets & 0xF;
    Out = Offset == 0 ? WriteDecimal(Out, ReadU16(Time), 4) : WriteDecimal(Out, Time[Offset], 2);
    if (Separators == 0) {
      break;
    }
    *Out++ = (UINT8)Separators;
    if ((UINT8)Separators == ' ') {
      *Out++ = ' ';
    }
    Offsets >>= 4;
    Separators >>= 8;
  }
  *Out = 0;
  SetKnownLength(State, (UINT32)(Out - Context->RenderBuffer));
  return TEXT_NONE;
}

UINT32 RenderStatus(FormatContext *Context, DirectiveState *State) {
  EFI_STATUS Status = NextArgument32(Context);
  // The text's index: the status itself for success and the warnings, the
  // errors after them; one lookup for both.
  UINT32 Index = STATUS_TEXT_COUNT;
  if (EfiError(Status)) {
    UINT32 Code = Status & ~EFI_ERROR_BIT;
    if (Code - 1 < ERROR_TEXT_COUNT) {
      Index = SUCCESS_TEXT_COUNT + Code - 1;
    }
  } else if (Status < SUCCESS_TEXT_COUNT) {
    Index = Status;
  }
  if (Index < STATUS_TEXT_COUNT) {
    return Index;
  }
  // A status without a name: its eight upper-case hexadecimal digits, as
  // "%08X" gives them, written here without a nested format call.
  UINT8 *Out = Context->RenderBuffer + 8;
  *Out = 0;
  do {
    *--Out = HexDigitChar(Status & 0xF);
    Status >>= 4;
  } while (Out != Context->RenderBuffer);
  SetKnownLength(State, 8);
  return TEXT_NONE;
}
