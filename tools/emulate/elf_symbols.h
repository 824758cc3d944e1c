// The maps' symbols as an ELF symbol file for GDB (`symbol-file FILE` or
// `add-symbol-file FILE`): one allocated, contents-free code section per
// image, spanning its code, and a function symbol for each map symbol there
// at its run-time address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

std::vector<uint8_t> ElfSymbolFile(const std::vector<const LoadedImage *> &Images);

}  // namespace pulsetrail::emu
