// Test harness for the format engine: calls it with argument lists laid out
// as the platform lays them, and runs one case at several buffer sizes and
// character widths with guard bytes around the buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "print/format.h"
#include "tests/vectors/format_vectors.h"

namespace print_test {

using format_vectors::Arg;
using format_vectors::NullArg;
using format_vectors::Text;
using format_vectors::W32;
using format_vectors::W64;
using format_vectors::Wide;
using Args = std::vector<Arg>;

// One case of a table: the text the format gives with these arguments.
struct Row {
  const char *Expected;
  const char *Format;
  Args Arguments;
};

// Calls FormatCore with Arguments as the target lays them out: on IA-32 as
// 4-byte stack slots (the layout the engine defines), elsewhere through a
// real variadic call of FormatVariadic.
uint32_t CallFormat(void *Buffer, uint32_t BufferSize, uint32_t ModeFlags, const void *Format,
                    const Args &Arguments);

// The format as a 2-byte text (each byte widened), terminator included.
std::vector<uint16_t> Widen(const char *Format);

// True when the format ends inside a directive, so that text after it would
// change its meaning.
bool EndsInsideDirective(const char *Format);

// Runs a case with 1- and 2-byte format and output, at a roomy, an exact, a
// short and a one-character buffer, in count-only mode, and between
// sentinel arguments; checks result, text, terminator and guard bytes.
void CheckRow(const Row &Case);

// The characters of a buffer as text: the low byte of each character, '?'
// for a character with a high byte set.
std::string Decode(const uint8_t *Buffer, uint32_t Count, uint32_t CharSize);

// A buffer of Size characters with guard bytes on both sides, all set to a
// known pattern.
struct GuardedBuffer {
  static constexpr size_t GUARD = 16;
  static constexpr uint8_t PATTERN = 0xA5;
  GuardedBuffer(uint32_t Size, uint32_t CharSize);
  uint8_t *Data() { return Bytes.data() + GUARD; }
  // Index of the first byte after the first Used bytes of the buffer that
  // is not the pattern, guards included; -1 when all are intact.
  long FirstTouched(size_t Used) const;
  std::vector<uint8_t> Bytes;
};

}  // namespace print_test
