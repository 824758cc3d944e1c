/*
 * Builds, in memory, a 32-bit ELF file that carries only symbols, so a debugger can name addresses
 * in the images. Each image with executable sections contributes one section header without bytes
 * and a function symbol per distinct address. Symbols and names are gathered first, because the
 * offsets and the header depend on their final sizes; only then is the file written front to back.
 */
#include "tools/emulate/elf_symbols.h"

#include <algorithm>
#include <map>

namespace pulsetrail::emu {

namespace {

constexpr uint32_t EHDR_SIZE = 52, SHDR_SIZE = 40, SYM_SIZE = 16;
constexpr uint16_t ET_EXEC = 2, EM_386 = 3;
constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STB_GLOBAL = 1, STT_FUNC = 2;

// Writes little-endian whatever the host: U16(0x1234) appends 34 12.
struct Out {
  std::vector<uint8_t> B;
  void U8(uint8_t V) { B.push_back(V); }
  void U16(uint16_t V) { U8(uint8_t(V)), U8(uint8_t(V >> 8)); }
  void U32(uint32_t V) { U16(uint16_t(V)), U16(uint16_t(V >> 16)); }
};

// Returns the offset ELF uses as a name. Both tables start with a zero byte, so offset 0 is the
// empty name.
uint32_t AddString(std::string &Table, const std::string &S) {
  uint32_t At = uint32_t(Table.size());
  Table += S;
  Table += '\0';
  return At;
}

// The fields are in the order of an ELF32 section header, which the final loop relies on when it
// writes them.
struct Section {
  uint32_t Name, Type, Flags, Address, Offset, Size, Link, Info, Align, EntrySize;
};

}  // namespace

std::vector<uint8_t> ElfSymbolFile(const std::vector<const LoadedImage *> &Images) {
  std::string ShStr(1, '\0'), Str(1, '\0');
  // Entry 0 is the null section ELF requires, so real indexes start at 1.
  std::vector<Section> Sections{{}};
  Out Syms;
  for (int I = 0; I < 16; ++I) Syms.U8(0);  // symbol 0
  for (const LoadedImage *Image : Images) {
    uint64_t Lo = UINT64_MAX, Hi = 0;
    for (const ImageSection &S : Image->Sections) {
      if (!S.Executable) continue;
      Lo = std::min<uint64_t>(Lo, uint64_t(Image->ImageBase) + S.Rva);
      Hi = std::max<uint64_t>(Hi, uint64_t(Image->ImageBase) + S.Rva + S.Size);
    }
    // Without an executable section Lo is still UINT64_MAX and Hi 0, so the image is skipped.
    if (Lo >= Hi) continue;
    uint16_t Index = uint16_t(Sections.size());
    Sections.push_back({AddString(ShStr, ".text." + std::to_string(Index)), SHT_NOBITS,
                        SHF_ALLOC | SHF_EXECINSTR, uint32_t(Lo), 0, uint32_t(Hi - Lo), 0, 0, 16,
                        0});
    // Sizes run to the next symbol, so a backtrace names the right one.
    std::map<uint32_t, std::string> ByAddress;
    for (const auto &[Name, Rva] : Image->Symbols) {
      uint64_t A = uint64_t(Image->ImageBase) + Rva;
      // emplace keeps the first name met for an address, so aliases yield one symbol and no size
      // is 0.
      if (A >= Lo && A < Hi) ByAddress.emplace(uint32_t(A), Name);
    }
    for (auto It = ByAddress.begin(); It != ByAddress.end(); ++It) {
      auto Next = std::next(It);
      // With symbols at 0x1000 and 0x1040 and Hi at 0x1100, the sizes are 0x40 and 0xC0.
      uint32_t End = Next == ByAddress.end() ? uint32_t(Hi) : Next->first;
      Syms.U32(AddString(Str, It->second));
      Syms.U32(It->first);
      Syms.U32(End - It->first);
      Syms.U8(uint8_t(STB_GLOBAL << 4 | STT_FUNC));
      Syms.U8(0);
      Syms.U16(Index);
    }
  }
  uint32_t SymtabIndex = uint32_t(Sections.size());
  uint32_t StrIndex = SymtabIndex + 1, ShStrIndex = SymtabIndex + 2;
  // The link names the string table; the info value 1 is the index of the first non-local symbol,
  // as only symbol 0 is local.
  Sections.push_back({AddString(ShStr, ".symtab"), SHT_SYMTAB, 0, 0, 0, uint32_t(Syms.B.size()),
                      StrIndex, 1, 4, SYM_SIZE});
  Sections.push_back(
      {AddString(ShStr, ".strtab"), SHT_STRTAB, 0, 0, 0, uint32_t(Str.size()), 0, 0, 1, 0});
  Sections.push_back({AddString(ShStr, ".shstrtab"), SHT_STRTAB, 0, 0, 0, 0, 0, 0, 1, 0});
  // Set only now, because adding ".shstrtab" itself lengthened the table.
  Sections[ShStrIndex].Size = uint32_t(ShStr.size());

  // Layout: header, symbols, strings, section names, section headers.
  uint32_t At = EHDR_SIZE;
  Sections[SymtabIndex].Offset = At;
  At += Sections[SymtabIndex].Size;
  Sections[StrIndex].Offset = At;
  At += Sections[StrIndex].Size;
  Sections[ShStrIndex].Offset = At;
  At += Sections[ShStrIndex].Size;
  // Rounds up to 4 bytes, so 0x75 becomes 0x78; the resize below fills the gap with zeros.
  uint32_t ShOff = (At + 3) & ~3u;

  Out E;
  // After the magic come 32-bit class, little-endian data and ELF version 1.
  const uint8_t Ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  E.B.assign(Ident, Ident + 16);
  E.U16(ET_EXEC);
  E.U16(EM_386);
  E.U32(1);
  uint32_t Entry = Images.empty() ? 0 : Images.front()->EntryAddress();
  E.U32(Entry);
  E.U32(0);  // no program headers
  E.U32(ShOff);
  E.U32(0);
  E.U16(EHDR_SIZE);
  E.U16(32);  // program header size, none present
  E.U16(0);
  E.U16(SHDR_SIZE);
  E.U16(uint16_t(Sections.size()));
  E.U16(uint16_t(ShStrIndex));
  E.B.insert(E.B.end(), Syms.B.begin(), Syms.B.end());
  E.B.insert(E.B.end(), Str.begin(), Str.end());
  E.B.insert(E.B.end(), ShStr.begin(), ShStr.end());
  E.B.resize(ShOff, 0);
  for (const Section &S : Sections) {
    for (uint32_t V : {S.Name, S.Type, S.Flags, S.Address, S.Offset, S.Size, S.Link, S.Info,
                       S.Align, S.EntrySize}) {
      E.U32(V);
    }
  }
  return E.B;
}

}  // namespace pulsetrail::emu
