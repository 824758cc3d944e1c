// Format vectors shared by the engine's host tests and the emulator's tests
// of the image: each is a 1-byte format, its arguments as IA-32 cdecl slots,
// and the text and count the engine must produce into a buffer of
// VECTOR_BUFFER_CHARS 1-byte characters with mode flags 0.
//
// Plain C++17, header only, no test framework: a user lays the arguments out
// as 32-bit stack slots (a Word64 takes two, low half first; a blob argument
// takes one slot holding the address where the user placed the blob, a null
// pointer one slot of 0) and calls the engine with them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format_vectors {

constexpr uint32_t VECTOR_BUFFER_CHARS = 256;
constexpr size_t MAX_ARGS = 12;

enum class ArgKind : uint8_t {
  Word32,       // one 32-bit slot: Value
  Word64,       // two slots: Value, low half first
  Text8,        // pointer to a 1-byte text (Blob, BlobBytes with terminator)
  Text16,       // pointer to a 2-byte little-endian text
  Guid,         // pointer to a 16-byte EFI_GUID
  Time,         // pointer to a 16-byte EFI_TIME
  NullPointer,  // one slot of 0
};

struct Arg {
  ArgKind Kind;
  uint64_t Value;
  const void *Blob;
  uint32_t BlobBytes;
};

constexpr uint32_t SlotCount(const Arg &A) { return A.Kind == ArgKind::Word64 ? 2 : 1; }

constexpr uint32_t Length8(const char *Text) {
  uint32_t Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

constexpr uint32_t Length16(const char16_t *Text) {
  uint32_t Length = 0;
  while (Text[Length] != 0) {
    Length++;
  }
  return Length;
}

constexpr Arg W32(uint32_t Value) { return {ArgKind::Word32, Value, nullptr, 0}; }
constexpr Arg W64(uint64_t Value) { return {ArgKind::Word64, Value, nullptr, 0}; }
constexpr Arg Text(const char *Value) { return {ArgKind::Text8, 0, Value, Length8(Value) + 1}; }
// char16_t texts are UTF-16 in host order; every host and the IA-32 target
// are little-endian, so the blob bytes are the engine's 2-byte text.
constexpr Arg Wide(const char16_t *Value) {
  return {ArgKind::Text16, 0, Value, 2 * (Length16(Value) + 1)};
}
constexpr Arg GuidArg(const uint8_t (&Bytes)[16]) { return {ArgKind::Guid, 0, Bytes, 16}; }
constexpr Arg TimeArg(const uint8_t (&Bytes)[16]) { return {ArgKind::Time, 0, Bytes, 16}; }
constexpr Arg NullArg() { return {ArgKind::NullPointer, 0, nullptr, 0}; }

struct Vector {
  const char *Format;
  Arg Args[MAX_ARGS];
  uint32_t ArgCount;
  const char *Expected;
  uint32_t ExpectedCount;
};

template <typename... A>
constexpr Vector V(const char *Expected, const char *Format, A... Args) {
  static_assert(sizeof...(A) <= MAX_ARGS, "too many arguments for one vector");
  return Vector{Format, {Args...}, sizeof...(A), Expected, Length8(Expected)};
}

// Data1 12345678, Data2 9ABC, Data3 DEF0, Data4 11 22 33 44 55 66 77 88.
inline constexpr uint8_t SAMPLE_GUID[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                            0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// 2023-12-25 14:37:59.
inline constexpr uint8_t CHRISTMAS_TIME[16] = {0xE7, 0x07, 12, 25, 14, 37, 59};
// 0999-01-02 03:04.
inline constexpr uint8_t EARLY_TIME[16] = {0xE7, 0x03, 1, 2, 3, 4};
// Fields outside their calendar ranges print as numbers.
inline constexpr uint8_t ODD_TIME[16] = {0x10, 0x27, 13, 0, 99, 255};

inline constexpr Vector VECTORS[] = {
    // Literal text and line ends.
    V("PD Reset\r\n", "PD Reset\n"),
    V("", ""),
    V("a\r\nb|a\r\nb|a\rb", "a\n\rb|a\r\nb|a\rb"),
    V("\r\n\r\n|\r\r\n", "\n\n|\r\r\n"),
    // Directive syntax and plain text.
    V("%|q|    %|q  |", "%%|%q|%5%|%-3q|"),
    V("abc    ", "abc%-4"),
    V("   ab|ab   |abc|  a|  a  |h", "%5a|%-5a|%.3a|%.3a|%-5.3a|%.a", Text("ab"), Text("ab"),
      Text("abcdef"), Text("a"), Text("a"), Text("hello")),
    V("  ab|   ab", "%*a|%-*.*a", W32(4), Text("ab"), W32(2), W32(5), Text("ab")),
    V("<null string>|<null string>", "%s|%a", NullArg(), NullArg()),
    V("wide|wi|  wide", "%s|%.2S|%6ls", Wide(u"wide"), Wide(u"wide"), Wide(u"wide")),
    V("A|B| |  A", "%c|%c|%c|%3c", W32(0x41), W32(0x10042), W32(0), W32(0x41)),
    V("   ab|7", "%05a|%5-0d", Text("ab"), W32(7)),
    V("x\r\ny|  \r\n", "x%\ny|%4\r\n"),
    V("+12", "%l-Ll+-.2x", W64(0x12)),
    // Decimal numbers.
    V("0||     |+", "%d|%.0d|%5.0d|%+.0d", W32(0), W32(0), W32(0), W32(0)),
    V("-2147483648|2147483648|80000000|4294967295", "%d|%u|%x|%u", W32(0x80000000u),
      W32(0x80000000u), W32(0x80000000u), W32(0xFFFFFFFFu)),
    V("-9223372036854775808|18446744073709551615", "%ld|%Lu", W64(0x8000000000000000ull),
      W64(0xFFFFFFFFFFFFFFFFull)),
    V("00042|-0042|42   |     005|  007|-00042", "%05d|%05d|%-05d|%08.3d|%5.3d|%.5d", W32(42),
      W32((uint32_t)-42), W32(42), W32(5), W32(7), W32((uint32_t)-42)),
    V("+5| 5|-5| 5|5", "%+d|% d|%+d|% u|%+u", W32(5), W32(5), W32((uint32_t)-5), W32(5), W32(5)),
    V("1,234,567|-1,234,567|123,456|1,234|123|0", "%,d|%,d|%,d|%,d|%,d|%,d", W32(1234567),
      W32((uint32_t)-1234567), W32(123456), W32(1234), W32(123), W32(0)),
    V(" 1,234,567|12|12345", "%,010d|%,.5d|%,x", W32(1234567), W32(12), W32(0x12345)),
    V("-9,223,372,036,854,775,808", "%,ld", W64(0x8000000000000000ull)),
    V("12345|-1", "%02d|%d", W32(12345), W32(0xFFFFFFFFu)),
    // Hexadecimal numbers and pointers.
    V("FFFFFFFFFFFFFFFF|FFFFFFFF", "%lx|%x", W64(0xFFFFFFFFFFFFFFFFull), W32(0xFFFFFFFFu)),
    V("FF|FF|      FF|000000FF|000000FF|FF      |", "%x|%X|%8x|%8X|%08x|%-8X|", W32(255), W32(255),
      W32(255), W32(255), W32(255), W32(255)),
    V("+1F| 1F", "%+x|% X", W32(31), W32(31)),
    V("1234|00001234|1234|1234", "%p|%8p|%+p|%lp", W32(0x1234), W32(0x1234), W32(0x1234),
      W32(0x1234)),
    V("0000000100000002", "%016lX", W64(0x0000000100000002ull)),
    // Width and precision beyond 31 bits.
    V("5|5|5", "%*d|%.*d|%.3000000000d", W32(0x80000000u), W32(5), W32(0xFFFFFFFFu), W32(5),
      W32(5)),
    V("42", "%0*d", W32((uint32_t)-8), W32(42)),
    // GUID, time and status.
    V("12345678-9ABC-DEF0-1122-334455667788", "%g", GuidArg(SAMPLE_GUID)),
    V("X.ENTRY([12345678-9ABC-DEF0-1122-334455667788])", "X.ENTRY([%g])", GuidArg(SAMPLE_GUID)),
    V("<null guid>|12345678|    <null guid>", "%g|%.8g|%15g", NullArg(), GuidArg(SAMPLE_GUID),
      NullArg()),
    V("12/25/2023  14:37|01/02/0999  03:04", "%t|%t", TimeArg(CHRISTMAS_TIME), TimeArg(EARLY_TIME)),
    V("<null time>|13/00/10000  99:255", "%t|%t", NullArg(), TimeArg(ODD_TIME)),
    V("Success|Warning Stale Data|00000006", "%r|%r|%r", W32(0), W32(5), W32(6)),
    V("80000000|Load Error|Not Found|Compromised Data|80000022", "%r|%r|%r|%r|%r", W32(0x80000000u),
      W32(0x80000001u), W32(0x8000000Eu), W32(0x80000021u), W32(0x80000022u)),
    V("Success   |   Success|Succ", "%-10r|%10r|%.4r", W32(0), W32(0), W32(0)),
    // Arguments of every width in one call.
    V("7 FFFFFFFFFFFFFFFE ok C0FFEE 12345678-9ABC-DEF0-1122-334455667788 -3", "%d %lX %a %p %g %d",
      W32(7), W64(0xFFFFFFFFFFFFFFFEull), Text("ok"), W32(0xC0FFEE), GuidArg(SAMPLE_GUID),
      W32((uint32_t)-3)),
};

inline constexpr size_t VECTOR_COUNT = sizeof(VECTORS) / sizeof(VECTORS[0]);

}  // namespace format_vectors
