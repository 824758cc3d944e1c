#include "tools/emulate/symbols.h"

#include <algorithm>

#include <fmt/core.h>

namespace pulsetrail::emu {

namespace {

// C++ names in the map are decorated ("?FormatCore@@YA..."): the name people
// know is the part before the first '@'.
std::string PlainName(const std::string &Name) {
  if (Name.empty() || Name[0] != '?') return Name;
  size_t At = Name.find('@');
  return Name.substr(1, At == std::string::npos ? std::string::npos : At - 1);
}

}  // namespace

std::string SymbolAt(const LoadedImage &Image, uint32_t Address) {
  // The image spans its header up to the end of its last section.
  uint64_t End = Image.ImageBase;
  for (const auto &S : Image.Sections) {
    End = std::max<uint64_t>(End, uint64_t(Image.ImageBase) + S.Rva + S.Size);
  }
  if (Address < Image.ImageBase || Address >= End) return "";
  uint32_t Rva = Address - Image.ImageBase;
  const std::string *Best = nullptr;
  uint32_t BestRva = 0;
  for (const auto &[Name, SymbolRva] : Image.Symbols) {
    // The highest symbol at or below the address; of symbols at the same
    // RVA, the first in name order.
    if (SymbolRva <= Rva && (Best == nullptr || SymbolRva > BestRva)) {
      Best = &Name;
      BestRva = SymbolRva;
    }
  }
  if (Best == nullptr) return "";
  std::string Name = PlainName(*Best);
  return Rva == BestRva ? Name : fmt::format("{}+0x{:X}", Name, Rva - BestRva);
}

std::string AddressWithSymbol(const LoadedImage &Image, uint32_t Address) {
  std::string Symbol = SymbolAt(Image, Address);
  return Symbol.empty() ? fmt::format("0x{:08X}", Address)
                        : fmt::format("0x{:08X} {}", Address, Symbol);
}

}  // namespace pulsetrail::emu
