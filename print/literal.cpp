// The literal text of a format written to 1-byte output: the loop every
// message runs through between its directives, character by character or
// four at a time.
#include "print/engine.h"

namespace {

// Non-zero when one of the four characters of Chars may end a literal run: a
// byte below 14 (the terminator, the line-end characters and some other
// control characters) or '%'. The lowest bit set marks the first such byte
// (each test flags bytes wrongly only above one it flags rightly). Both
// tests take the top bit of a byte only where the byte's own is clear, as
// '%' has it clear too.
inline UINT32 MayEndRun(UINT32 Chars) {
  return ((Chars - 0x0E0E0E0Eu) | ((Chars ^ 0x25252525u) - 0x01010101u)) & ~Chars & 0x80808080u;
}

// The format character at Position, of CharSize bytes (low byte first).
inline UINT32 TextChar2(const UINT8 *Position, UINT32 CharSize) {
  UINT32 Char = Position[0];
  if (CharSize == 2) {
    Char |= (UINT32)Position[1] << 8;
  }
  return Char;
}

}  // namespace

LiteralCopy CopyLiteralText(UINT8 *Out, UINT8 *End, const UINT8 *Position, const UINT8 *WordEnd,
                            UINT32 CharSize) {
  for (;;) {
    // Four characters a round while four lie before WordEnd and four fit;
    // a word that may end the run is copied up to the character that may,
    // which is then taken on its own.
    INTN Left = WordEnd - Position;
    INTN Room = End - Out;
    INTN Words = (Room < Left ? Room : Left) >> 2;
#if !defined(__OPTIMIZE_SIZE__)
    // Built for speed, the bound is worked out only where a word is left
    // (measured on the host IA-32 build: "\n" 214 -> 176 instructions); the
    // image, built for size, came out 16 bytes larger and slower with it.
    Words = Left < 4 ? 0 : Words;
#endif
    for (; Words > 0; Words--) {
      UINT32 Chars = *(const UNALIGNED_UINT32 *)Position;
      UINT32 Ends = MayEndRun(Chars);
      if (Ends != 0) {
        for (UINT32 Before = (UINT32)__builtin_ctz(Ends) >> 3; Before > 0; Before--) {
          *Out++ = *Position++;
        }
        break;
      }
      *(UNALIGNED_UINT32 *)Out = Chars;
      Out += 4;
      Position += 4;
    }
    UINT32 Char = TextChar2(Position, CharSize);
    if (Char == 0 || Char == '%' || Out >= End) {
      return {Out, Position};
    }
    Position += CharSize;
    if (Char == '\n' || Char == '\r') {
      // "\n", "\r\n" and "\n\r" are one line end, written "\r\n"; a lone
      // "\r" stays alone. A line end cut by the room left is its "\r". The
      // rule of LineEndLength (frame.cpp), written out here: as one function
      // for both, "\n" alone took 25 instructions more for no byte saved.
      UINT32 Next = TextChar2(Position, CharSize);
      if (Char == '\n' || Next == '\n') {
        Position += Next == (Char ^ ('\r' ^ '\n')) ? CharSize : 0;
        *Out++ = '\r';
        if (Out >= End) {
          return {Out, Position};
        }
        Char = '\n';
      }
    }
    // 1-byte output keeps a character's low byte.
    *Out++ = (UINT8)Char;
  }
}
