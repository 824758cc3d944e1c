// Whole-file reads of the tools' inputs, bounded before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/file_kind.h"
#include "tools/common/output_file.h"

namespace pulsetrail {

// The most a kind of input may hold, checked against the file's size before
// it is read: a FIFO, a device or a runaway file can cost neither time nor
// memory.
struct InputLimit {
  uint64_t MaxBytes;
  const char *Kind;  // "an image file", for "more than the 64 MiB an image file may have"
};

// Flash parts on boards reach 64 MiB (512 Mbit); every image format the
// tools read lies inside one.
inline constexpr InputLimit IMAGE_INPUT{64ull << 20, "an image file"};
// The extended CMOS bank: 256 bytes, or 128 of registers 0x80-0xFF. Which
// of the two a reader takes, it checks itself.
inline constexpr InputLimit CMOS_INPUT{256, "a CMOS dump"};
// Text beside the images: a names file of 100,000 modules is about 5 MiB.
inline constexpr InputLimit NAMES_INPUT{8ull << 20, "a names file"};
inline constexpr InputLimit MAP_INPUT{8ull << 20, "a linker map"};

// Reads a whole regular file of at most Limit.MaxBytes. Throws Error naming
// the file: missing, unreadable, not a regular file (a directory, FIFO,
// device or socket, refused without blocking on it), or too large. The
// path "-" reads standard input to its end, at most Limit.MaxBytes.
std::vector<uint8_t> ReadFile(const std::string &Path, const InputLimit &Limit = IMAGE_INPUT);

}  // namespace pulsetrail
