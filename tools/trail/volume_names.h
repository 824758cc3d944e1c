// Module names taken from firmware volumes and FFS files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/trail/names.h"

namespace pulsetrail {

// Name shown for a file that carries no user-interface section.
inline constexpr std::string_view UNNAMED_FILE = "(file without a name section)";

// Adds every file of a volume (or the one FFS file) with its name GUID and
// user-interface name; pad files are left out. Throws FileError naming Origin
// on a malformed file.
void LoadVolumeNames(NameTable &Names, const std::vector<uint8_t> &Bytes,
                     const std::string &Origin);
void LoadVolumeNamesFile(NameTable &Names, const std::string &Path);

}  // namespace pulsetrail
