// A 32-bit little-endian ELF file for IA-32 holding sections and a symbol
// table, as the debugger and DWARF readers take it: the symbol files the
// emulator hands to GDB and the debug files the build keeps beside images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail::emu {

constexpr uint32_t ELF_SHT_PROGBITS = 1, ELF_SHT_NOBITS = 8;
constexpr uint32_t ELF_SHF_ALLOC = 2, ELF_SHF_EXECINSTR = 4;

struct ElfSection {
  std::string Name;
  uint32_t Type = ELF_SHT_PROGBITS;
  uint32_t Flags = 0;
  uint32_t Address = 0;
  std::vector<uint8_t> Data;  // PROGBITS contents
  uint32_t Size = 0;          // NOBITS: the size it spans; PROGBITS: Data.size()
  uint32_t Align = 1;
};

// A function symbol; Section is the index into the list given (0 = first).
struct ElfSymbol {
  std::string Name;
  uint32_t Address = 0;
  uint32_t Size = 0;
  uint32_t Section = 0;
};

std::vector<uint8_t> WriteElf(const std::vector<ElfSection> &Sections,
                              const std::vector<ElfSymbol> &Symbols, uint32_t Entry);

}  // namespace pulsetrail::emu
