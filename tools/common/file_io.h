// Whole-file reads and all-or-nothing writes for the host tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

// Reads a whole regular file; throws Error naming the file on failure
// (missing, a directory, unreadable).
std::vector<uint8_t> ReadFile(const std::string &Path);

// Writes Data to Path through a temporary file in the same folder and a
// rename, so that a reader never sees a half-written file.
void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data);

}  // namespace pulsetrail
