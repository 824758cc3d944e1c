// An image's map symbols as an ELF symbol file for GDB, for an image that
// has no debug file: one allocated, contents-free code section spanning its
// code, and a function symbol for each map symbol there at its run-time
// address (`add-symbol-file FILE`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// Qualifier, when not empty, goes in front of every name ("hello::"), so
// that a name many modules have can be given for one of them.
std::vector<uint8_t> ElfSymbolFile(const LoadedImage &Image, const std::string &Qualifier = "");

}  // namespace pulsetrail::emu
