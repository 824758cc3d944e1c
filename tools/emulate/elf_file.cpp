#include "tools/emulate/elf_file.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t EHDR_SIZE = 52, SHDR_SIZE = 40, SYM_SIZE = 16;
constexpr uint16_t ET_EXEC = 2, EM_386 = 3;
constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3;
constexpr uint8_t STB_GLOBAL = 1, STT_FUNC = 2;

struct Out {
  std::vector<uint8_t> B;
  void U8(uint8_t V) { B.push_back(V); }
  void U16(uint16_t V) { U8(uint8_t(V)), U8(uint8_t(V >> 8)); }
  void U32(uint32_t V) { U16(uint16_t(V)), U16(uint16_t(V >> 16)); }
};

uint32_t AddString(std::string &Table, const std::string &S) {
  uint32_t At = uint32_t(Table.size());
  Table += S;
  Table += '\0';
  return At;
}

struct Header {
  uint32_t Name, Type, Flags, Address, Offset, Size, Link, Info, Align, EntrySize;
};

}  // namespace

std::vector<uint8_t> WriteElf(const std::vector<ElfSection> &Sections,
                              const std::vector<ElfSymbol> &Symbols, uint32_t Entry) {
  std::string ShStr(1, '\0'), Str(1, '\0');
  std::vector<Header> Headers{{}};
  std::vector<const std::vector<uint8_t> *> Contents{nullptr};
  for (const ElfSection &S : Sections) {
    bool NoBits = S.Type == ELF_SHT_NOBITS;
    Headers.push_back({AddString(ShStr, S.Name), S.Type, S.Flags, S.Address, 0,
                       NoBits ? S.Size : uint32_t(S.Data.size()), 0, 0, S.Align, 0});
    Contents.push_back(NoBits ? nullptr : &S.Data);
  }
  Out Syms;
  for (int I = 0; I < 16; ++I) Syms.U8(0);  // symbol 0
  for (const ElfSymbol &S : Symbols) {
    Syms.U32(AddString(Str, S.Name));
    Syms.U32(S.Address);
    Syms.U32(S.Size);
    Syms.U8(uint8_t(STB_GLOBAL << 4 | STT_FUNC));
    Syms.U8(0);
    Syms.U16(uint16_t(S.Section + 1));
  }
  uint32_t SymtabIndex = uint32_t(Headers.size());
  uint32_t StrIndex = SymtabIndex + 1, ShStrIndex = SymtabIndex + 2;
  Headers.push_back({AddString(ShStr, ".symtab"), SHT_SYMTAB, 0, 0, 0, uint32_t(Syms.B.size()),
                     StrIndex, 1, 4, SYM_SIZE});
  Contents.push_back(&Syms.B);
  std::vector<uint8_t> StrBytes(Str.begin(), Str.end());
  Headers.push_back(
      {AddString(ShStr, ".strtab"), SHT_STRTAB, 0, 0, 0, uint32_t(Str.size()), 0, 0, 1, 0});
  Contents.push_back(&StrBytes);
  Headers.push_back({AddString(ShStr, ".shstrtab"), SHT_STRTAB, 0, 0, 0, 0, 0, 0, 1, 0});
  std::vector<uint8_t> ShStrBytes(ShStr.begin(), ShStr.end());
  Headers[ShStrIndex].Size = uint32_t(ShStrBytes.size());
  Contents.push_back(&ShStrBytes);

  // Layout: header, each section's contents (4-byte aligned), section headers.
  Out E;
  const uint8_t Ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  E.B.assign(Ident, Ident + 16);
  E.U16(ET_EXEC);
  E.U16(EM_386);
  E.U32(1);
  E.U32(Entry);
  E.U32(0);  // no program headers
  size_t ShOffAt = E.B.size();
  E.U32(0);
  E.U32(0);
  E.U16(EHDR_SIZE);
  E.U16(32);  // program header size, none present
  E.U16(0);
  E.U16(SHDR_SIZE);
  E.U16(uint16_t(Headers.size()));
  E.U16(uint16_t(ShStrIndex));
  for (size_t I = 1; I < Headers.size(); ++I) {
    if (Contents[I] == nullptr) continue;
    E.B.resize((E.B.size() + 3) & ~size_t(3), 0);
    Headers[I].Offset = uint32_t(E.B.size());
    E.B.insert(E.B.end(), Contents[I]->begin(), Contents[I]->end());
  }
  E.B.resize((E.B.size() + 3) & ~size_t(3), 0);
  uint32_t ShOff = uint32_t(E.B.size());
  for (int K = 0; K < 4; ++K) E.B[ShOffAt + K] = uint8_t(ShOff >> 8 * K);
  for (const Header &S : Headers) {
    for (uint32_t V : {S.Name, S.Type, S.Flags, S.Address, S.Offset, S.Size, S.Link, S.Info,
                       S.Align, S.EntrySize}) {
      E.U32(V);
    }
  }
  return E.B;
}

}  // namespace pulsetrail::emu
