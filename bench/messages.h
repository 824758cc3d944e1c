// The fixed set of debug messages the benchmarks format, and one formatting
// function per contender and message. Every contender must produce the
// message's Expected text byte for byte before it is timed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// Every contender writes into a buffer of this many bytes, terminator
// included, as the debug channel's own message buffer does.
constexpr uint32_t BUFFER_BYTES = 256;

enum Contender : int {
  CONTENDER_ENGINE,    // the module's FormatToBuffer
  CONTENDER_SNPRINTF,  // glibc snprintf
  CONTENDER_STB,       // stb_sprintf's stbsp_snprintf
  CONTENDER_FMT,       // fmt::format_to_n (header-only build)
  CONTENDER_LIMIT,     // copy of the known result: what no formatter can beat
  CONTENDER_COUNT
};

const char *ContenderName(int Which);

// Writes the message into Buffer (BUFFER_BYTES bytes) and returns the number
// of characters written, terminator excluded.
using FormatFunction = uint32_t (*)(char *Buffer);

struct Message {
  const char *Name;
  const char *Expected;      // the text every contender must give
  const char *EngineFormat;  // what the module would pass to TrailDebugPrint
  FormatFunction Format[CONTENDER_COUNT];
};

// The message set, in a fixed order.
const Message *Messages();
int MessageCount();

// Runs one contender on one message and compares its text and count with the
// expected text; on a mismatch writes a description into Why (at least 512
// bytes) and returns false.
bool CheckOutput(const Message &M, int Which, char *Why);

}  // namespace bench
