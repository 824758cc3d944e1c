// Addresses of the running image named from its link map, as people read a
// trace or a fault: "TrailDebugPrint+0x3A".
#pragma once

#include <cstdint>
#include <string>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// The symbol at or below Address with the offset past it ("FormatCore" at
// its start, "FormatCore+0x1C" inside); "" when the address lies outside the
// image or below its first symbol, or the image has no map.
std::string SymbolAt(const LoadedImage &Image, uint32_t Address);

// "0xFFF0015A TrailDebugPrint+0x3A", or the bare address when no symbol
// covers it.
std::string AddressWithSymbol(const LoadedImage &Image, uint32_t Address);

}  // namespace pulsetrail::emu
