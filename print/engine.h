// Internal records and stages of the format engine, shared by its files:
// the frame (frame.cpp), the output stage (output.cpp), the directive reader
// (directive.cpp) and the conversions (conversion.cpp, number.cpp,
// render.cpp).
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
// The engine's own: TextLength holds the length of a 1-byte text read
// forwards (a text a renderer wrote and so knows), which the output stage
// then need not measure. Never one of the caller's mode flags (they are
// masked), and set only by the renderers.
constexpr UINT16 FMT_LENGTH_KNOWN = 0x8000;

constexpr UINT32 FMT_MODE_MASK = FMT_OUT_2BYTE | FMT_FORMAT_2BYTE | FMT_COUNT_ONLY;

// Scratch text of one directive: digits of a number, or a GUID, time or
// status text (at most 37 characters and a terminator).
constexpr UINT32 RENDER_BUFFER_CHARS = 38;

// State of one FormatCore call; lives on that call's stack. The mode and the
// character sizes are narrow fields after the words, so the record takes 56
// bytes rather than 64. The output position is not here: the scan holds it
// and hands it to the output stage.
struct FormatContext {
  UINT8 *OutEnd;  // place of the terminator: no text is written there; null
                  // in count-only mode, where there is no room at all
  UINT32 Total;   // in count-only mode: bytes of text counted so far
  VA_LIST Arguments;
  UINT16 ModeFlags;  // the caller's mode flags, masked
  UINT8 OutCharSize;
  UINT8 FormatCharSize;
  UINT8 RenderBuffer[RENDER_BUFFER_CHARS];
};

// State of one format character or directive. A number's text holds its
// thousands separators already (number.cpp), so no grouping state is needed
// here.
struct DirectiveState {
  UINT16 Flags;
  UINT16 SignChar;  // 0, ' ', '+' or '-'; beside the flags, it costs no room
  INT32 Width;
  UINT32 Precision;
  const UINT8 *Text;
  UINT32 TextLength;
};

// --- The frame (frame.cpp) ---

// Characters before the terminator of a 1-byte or 2-byte text (0 for null).
// No character past position FORMAT_MAX_CHARS is looked at: a text without a
// terminator up to there measures FORMAT_MAX_CHARS + 1.
UINT32 BoundedLength8(const CHAR8 *Text);
UINT32 BoundedLength16(const CHAR16 *Text);

// Unaligned 4-byte and 2-byte access for the word-at-a-time copies, the
// 2-byte texts (which need not be 2-byte aligned) and the line end.
typedef UINT32 __attribute__((may_alias, aligned(1))) UNALIGNED_UINT32;
typedef UINT16 __attribute__((may_alias, aligned(1))) UNALIGNED_UINT16;

// Character I of a text of CharSize-byte characters, low byte first.
template <UINT32 CharSize>
inline UINT32 TextChar(const UINT8 *Text, UINT32 I) {
  if (CharSize == 1) {
    return Text[I];
  }
  return *(const UNALIGNED_UINT16 *)(Text + 2 * I);
}

// The characters of a 1-byte text before its terminator, at most Limit of
// them (BoundedLength8 of a text that is there with a Limit of
// FORMAT_MAX_CHARS + 1; a string's length, cut to its precision): four
// characters a round while all four lie within the limit. The text is read
// in order and never past its terminator or the limit.
inline UINT32 MeasureText8(const UINT8 *Text, UINT32 Limit) {
  UINT32 Length = 0;
  for (; Length + 3 < Limit; Length += 4) {
    if (Text[Length] == 0) {
      return Length;
    }
    if (Text[Length + 1] == 0) {
      return Length + 1;
    }
    if (Text[Length + 2] == 0) {
      return Length + 2;
    }
    if (Text[Length + 3] == 0) {
      return Length + 3;
    }
  }
  while (Length < Limit && Text[Length] != 0) {
    Length++;
  }
  return Length;
}

// The output position and the format position after CopyLiteralText.
struct LiteralCopy {
  UINT8 *Out;
  const UINT8 *Position;
};

// The literal text of a format into 1-byte output (literal.cpp): copies the
// format's literal characters from Position to Out (each as its low byte),
// each line end as "\r\n" (a lone "\r" as it is), up to a '%' or the
// terminator, or until Out reaches End (a line end is then cut after its
// "\r"). CharSize is the format's character size. WordEnd is the terminator
// of a 1-byte format, before which the text is read four characters at a
// time where it can be; in a 2-byte format it is the format's start (no
// word is read). Returns where output and format stand: at the '%' or the
// terminator, or anywhere once the buffer is full.
LiteralCopy CopyLiteralText(UINT8 *Out, UINT8 *End, const UINT8 *Position, const UINT8 *WordEnd,
                            UINT32 CharSize);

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

// Sets State's text, with its length known, to the line end whose first
// character Char has been consumed: "\r\n", or "\r" for a lone carriage
// return. Position is the next format character. Returns the position after
// the line end (its partner character consumed when it is there).
const UINT8 *ReadLineEnd(const FormatContext *Context, DirectiveState *State, UINT32 Char,
                         const UINT8 *Position);

// --- The output stage (output.cpp) ---

// Writes a directive's DirectiveState from Out as its field: the width fill
// and justification, a number's sign and zero fill, the text cut to its
// precision. Returns the position after it.
UINT8 *EmitText(FormatContext *Context, UINT8 *Out, DirectiveState *State);

// Writes Character Count times from Position, CharSize bytes each (low byte
// first), never at or beyond End; returns the position after the last one
// written. A Count of 0 or below writes nothing.
UINT8 *FillOutput(UINT8 *Position, UINT8 *End, INT32 Count, UINT32 Character, UINT32 CharSize);

// Copies Count bytes, a word at a time while four or more remain; the last
// one to three of a copy of four or more go as one more word that overlaps
// the one before (it rewrites bytes already copied with the same values and
// reads and writes nothing outside the two ranges). The empty asm statements
// keep the compiler from turning the loops into a call to memcpy, which the
// firmware image does not link.
inline UINT8 *CopyBytes(UINT8 *Dest, const UINT8 *Source, UINT32 Count) {
  if (Count < 4) {
    for (; Count > 0; Count--) {
      *Dest++ = *Source++;
      __asm__("" : "+r"(Dest));
    }
    return Dest;
  }
  UINT8 *End = Dest + Count;
  const UINT8 *SourceEnd = Source + Count;
  for (; Count >= 4; Count -= 4) {
    *(UNALIGNED_UINT32 *)Dest = *(const UNALIGNED_UINT32 *)Source;
    Dest += 4;
    Source += 4;
    __asm__("" : "+r"(Dest), "+r"(Source));
  }
  *(UNALIGNED_UINT32 *)(End - 4) = *(const UNALIGNED_UINT32 *)(SourceEnd - 4);
  return End;
}

// The next argument, a 4-byte one, and the next pointer argument (on IA-32
// the same 4-byte slot). Built for size (the image), one function for every
// directive that takes one: inlined, each read took 11 bytes there; built
// for speed, inlined, as a call costs three instructions an argument.
#if defined(__OPTIMIZE_SIZE__)
__attribute__((noinline))
#endif
inline UINT32
NextArgument32(FormatContext *Context) {
  return VA_ARG(Context->Arguments, UINT32);
}
inline const VOID *NextPointer(FormatContext *Context) {
  if (sizeof(VOID *) == sizeof(UINT32)) {
    return (const VOID *)(UINTN)NextArgument32(Context);
  }
  return VA_ARG(Context->Arguments, VOID *);
}

// Writes one piece of text from Out and returns the position after it: the
// Count characters of Text, Step bytes apart (1 for a 1-byte text or a
// number's digits; 2 for a 2-byte text, read low byte first; 0 for a fill,
// the one character Count times). Written as far as the room before OutEnd lasts,
// each character as OutCharSize bytes (1-byte output keeps the low byte,
// 2-byte output gives a 1-byte character a high byte of 0); in count-only
// mode only counted. Here rather than in output.cpp so that the speed builds
// inline it at each of its calls (as a call, about 1,600 instructions more over the
// benchmark set); the image, built for size, keeps one copy.
inline UINT8 *EmitPiece(FormatContext *Context, UINT8 *Out, const UINT8 *Text, INT32 Step,
                        UINT32 Count) {
  // Out never passes OutEnd, so the room is their distance; in count-only
  // mode both are null and there is no room at all, so every piece with a
  // character is counted and not written.
  UINT32 Shift = Context->OutCharSize - 1;
  UINT32 Fits = (UINT32)((UINTN)(Context->OutEnd - Out) >> Shift);
  if (Count > Fits) {
    if ((Context->ModeFlags & FMT_COUNT_ONLY) != 0) {
      // Count characters of 1 << Shift bytes each added to the total, which
      // is held at the largest 32-bit value rather than wrapping, so a
      // count-only result never comes out too small. The piece's bytes are
      // held there too (they wrap only for 2-byte characters from 2^31 on,
      // and then come out below Count).
      UINT32 Bytes = Count << Shift;
      Bytes = Bytes < Count ? 0xFFFFFFFFu : Bytes;
      UINT32 Sum = Context->Total + Bytes;
      Context->Total = Sum < Bytes ? 0xFFFFFFFFu : Sum;
      return Out;
    }
    Count = Fits;
  }
  if (Shift == 0) {
    // A fill, the low bytes of a 2-byte text,
    // or a 1-byte text that WritePiece did not copy (cut to the room, or
    // with the speed builds' own choice of road).
    for (; Count > 0; Count--) {
      *Out++ = *Text;
      Text += Step;
      __asm__("" : "+r"(Out));
    }
    return Out;
  }
  // 2-byte output: a 1-byte character gains a high byte of 0.
  for (; Count > 0; Count--) {
    UINT32 Char = Text[0];
    if (Step == 2) {
      Char |= (UINT32)Text[1] << 8;
    }
    Text += Step;
    Out[0] = (UINT8)Char;
    Out[1] = (UINT8)(Char >> 8);
    Out += 2;
    __asm__("" : "+r"(Out));
  }
  return Out;
}

// Writes a piece as EmitPiece does: a 1-byte text (Step 1) into 1-byte
// output with room for all of it as one copy, every other piece (and every
// piece in count-only mode, which has no room) through EmitPiece.
inline UINT8 *WritePiece(FormatContext *Context, UINT8 *Out, const UINT8 *Text, INT32 Step,
                         UINT32 Count) {
  if (Step == 1 && Context->OutCharSize == 1 && Count <= (UINT32)(Context->OutEnd - Out)) {
    return CopyBytes(Out, Text, Count);
  }
  return EmitPiece(Context, Out, Text, Step, Count);
}

// --- The directive reader (directive.cpp) ---

// Reads the flags, width, precision and size letters of the directive after
// a '%' at Position into State, taking the arguments of its '*'s, and stores
// the conversion character in *Conversion (0 when the format ends inside the
// directive). Returns the position after the conversion character (the
// terminator is not consumed).
const UINT8 *ReadDirective(FormatContext *Context, DirectiveState *State, const UINT8 *Position,
                           UINT32 *Conversion);

// --- The conversions (conversion.cpp, number.cpp, render.cpp) ---

// Renders the conversion a directive ends with into State's text, taking its
// argument; Position is the format character after it. Returns the position
// of the next format character (a line end's partner consumed).
const UINT8 *RenderConversion(FormatContext *Context, DirectiveState *State, UINT32 Conversion,
                              const UINT8 *Position);

// The text is Char (below 0x10000) alone, as a one-character 2-byte text in
// the render buffer: the character and the terminator in one store.
// State's Text is to be pointed at the render buffer.
inline VOID SetSingleChar(FormatContext *Context, DirectiveState *State, UINT32 Char) {
  *(UNALIGNED_UINT32 *)Context->RenderBuffer = Char;
  State->Flags |= FMT_TEXT_2BYTE;
}

// Numeric conversions 'd', 'u', 'x', 'X', 'p'.
VOID RenderNumber(FormatContext *Context, DirectiveState *State, UINT32 Conversion);

// Texts of the coded table (render.cpp) besides the status texts: what a
// null string, GUID or time argument shows; TEXT_NONE for none.
constexpr UINT32 TEXT_NONE = 0xFF;
constexpr UINT32 TEXT_NULL_STRING = 39;
constexpr UINT32 TEXT_NULL_GUID = 40;
constexpr UINT32 TEXT_NULL_TIME = 41;

// Writes text Index of the coded table into the render buffer.
VOID SetTableText(FormatContext *Context, DirectiveState *State, UINT32 Index);

// Marks State's text as Length characters long (a text the engine wrote or
// holds itself), so the output stage takes the length as it is.
inline VOID SetKnownLength(DirectiveState *State, UINT32 Length) {
  State->TextLength = Length;
  State->Flags |= FMT_LENGTH_KNOWN;
}

// 'g', 't' and 'r': an EFI_GUID, an EFI_TIME, an EFI_STATUS as text in the
// render buffer (RenderConversion points State at it). Each returns the
// coded table's text to show (a null argument's, a status name), or
// TEXT_NONE when it wrote the text itself.
UINT32 RenderGuid(FormatContext *Context, DirectiveState *State);
UINT32 RenderTime(FormatContext *Context, DirectiveState *State);
UINT32 RenderStatus(FormatContext *Context, DirectiveState *State);

// The upper-case digit of a value below 16: digits past 9 gain 7 more, from
// '0' + 10 to 'A', from the top bits of 9 - Digit; no table, so no address
// to relocate.
inline UINT8 HexDigitChar(UINT32 Digit) { return (UINT8)('0' + Digit + ((9 - Digit) >> 29)); }

// Writes the digits of Value in text order, the least significant just
// before End (made least significant first, from End down); returns the
// position of the most significant digit. Nothing at or past End is
// written.
UINT8 *ValueToDigits(UINT8 *End, UINT32 Radix, UINT64 Value);
// The same for a 32-bit value.
UINT8 *Digits32(UINT8 *End, UINT32 Radix, UINT32 Value);
