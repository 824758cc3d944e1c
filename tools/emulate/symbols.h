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

// A map symbol's name as people know it: a C++ name undecorated by LLVM's
// demangler and cut before its parameters ("?FormatCore@@YA...Z" ->
// "FormatCore", "?Run@Engine@@QAEXXZ" -> "Engine::Run"); a C name as it is.
std::string ShortName(const std::string &Name);
// The whole undecorated name, with parameter types when the name has them
// ("Digits32(unsigned char *, unsigned int, unsigned int)").
std::string DemangledName(const std::string &Name);
// True when the decorated name is a C++ variable (data, not code).
bool IsDataName(const std::string &Name);

}  // namespace pulsetrail::emu
