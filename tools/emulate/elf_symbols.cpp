#include "tools/emulate/elf_symbols.h"

#include <algorithm>
#include <map>

#include "tools/emulate/elf_file.h"
#include "tools/emulate/symbols.h"

namespace pulsetrail::emu {

std::vector<uint8_t> ElfSymbolFile(const LoadedImage &Image, const std::string &Qualifier) {
  uint64_t Lo = UINT64_MAX, Hi = 0;
  for (const ImageSection &S : Image.Sections) {
    if (!S.Executable) continue;
    Lo = std::min<uint64_t>(Lo, uint64_t(Image.ImageBase) + S.Rva);
    Hi = std::max<uint64_t>(Hi, uint64_t(Image.ImageBase) + S.Rva + S.Size);
  }
  std::vector<ElfSection> Sections;
  std::vector<ElfSymbol> Symbols;
  if (Lo < Hi) {
    ElfSection Text;
    Text.Name = ".text";
    Text.Type = ELF_SHT_NOBITS;
    Text.Flags = ELF_SHF_ALLOC | ELF_SHF_EXECINSTR;
    Text.Address = uint32_t(Lo);
    Text.Size = uint32_t(Hi - Lo);
    Text.Align = 16;
    Sections.push_back(Text);
    // Sizes run to the next symbol, so a backtrace names the right one.
    std::map<uint32_t, std::string> ByAddress;
    for (const auto &[Name, Rva] : Image.Symbols) {
      uint64_t A = uint64_t(Image.ImageBase) + Rva;
      if (A >= Lo && A < Hi) ByAddress.emplace(uint32_t(A), Qualifier + ShortName(Name));
    }
    for (auto It = ByAddress.begin(); It != ByAddress.end(); ++It) {
      auto Next = std::next(It);
      uint32_t End = Next == ByAddress.end() ? uint32_t(Hi) : Next->first;
      Symbols.push_back({It->second, It->first, End - It->first, 0});
    }
  }
  return WriteElf(Sections, Symbols, Image.EntryAddress());
}

}  // namespace pulsetrail::emu
