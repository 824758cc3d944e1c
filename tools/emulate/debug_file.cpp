#include "tools/emulate/debug_file.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/debug_info.h"
#include "tools/emulate/elf_file.h"
#include "tools/emulate/frame_info.h"
#include "tools/emulate/symbols.h"
#include "tools/image/bytes.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t COFF_SYMBOL_SIZE = 18;

// Section names longer than eight characters are "/N": offset N in the COFF
// string table, which follows the symbol table.
std::string SectionName(const ByteView &V, const PeImage &Pe, const SectionHeader &S) {
  if (S.Name.size() < 2 || S.Name[0] != '/') return S.Name;
  uint64_t Offset = 0;
  for (size_t I = 1; I < S.Name.size(); ++I) {
    if (S.Name[I] < '0' || S.Name[I] > '9') return S.Name;
    Offset = Offset * 10 + uint64_t(S.Name[I] - '0');
  }
  uint64_t Coff = uint64_t(Pe.NtHeaderOffset) + 4;
  uint64_t Symbols = V.U32(Coff + 8, "COFF PointerToSymbolTable");
  uint64_t Count = V.U32(Coff + 12, "COFF NumberOfSymbols");
  uint64_t At = Symbols + Count * COFF_SYMBOL_SIZE + Offset;
  std::string Name;
  for (;; ++At) {
    char C = char(V.U8(At, "COFF string table (a section name)"));
    if (C == 0) break;
    Name += C;
  }
  return Name;
}

bool IsDebug(const std::string &Name) { return Name.rfind(".debug_", 0) == 0; }

constexpr uint64_t DW_AT_DESCRIPTION = 0x5a;
constexpr uint64_t DW_AT_LINKAGE_NAME = 0x6e;
constexpr uint64_t DW_FORM_IMPLICIT_CONST = 0x21;

uint64_t Uleb(const std::vector<uint8_t> &Bytes, size_t &At, const std::string &Name) {
  uint64_t Value = 0;
  for (unsigned Shift = 0;; Shift += 7) {
    if (At >= Bytes.size() || Shift > 63) {
      throw Error(fmt::format("{}: .debug_abbrev ends inside a number at offset 0x{:X}", Name, At));
    }
    uint8_t B = Bytes[At++];
    Value |= uint64_t(B & 0x7f) << Shift;
    if ((B & 0x80) == 0) return Value;
  }
}

// GDB names a function by its DW_AT_linkage_name where it has one, and it
// cannot undecorate MSVC names: frames would read
// "?RecordEntryMessage@@YAXPBDI@Z". Each abbreviation's linkage-name
// attribute is declared a description instead (the same one-byte code
// length, so every offset stays as it is), and GDB names the function from
// DW_AT_name and its scopes, as it names C functions.
void LinkageNamesAsDescriptions(std::vector<uint8_t> &Abbrev, const std::string &Name) {
  for (size_t At = 0; At < Abbrev.size();) {
    if (Uleb(Abbrev, At, Name) == 0) continue;  // the end of one unit's table
    Uleb(Abbrev, At, Name);                     // the tag
    if (At++ >= Abbrev.size()) break;           // has children
    for (;;) {
      size_t AttributeAt = At;
      uint64_t Attribute = Uleb(Abbrev, At, Name), Form = Uleb(Abbrev, At, Name);
      if (Attribute == 0 && Form == 0) break;
      if (Form == DW_FORM_IMPLICIT_CONST) Uleb(Abbrev, At, Name);
      if (Attribute == DW_AT_LINKAGE_NAME && Abbrev[AttributeAt] == DW_AT_LINKAGE_NAME)
        Abbrev[AttributeAt] = uint8_t(DW_AT_DESCRIPTION);
    }
  }
}

struct Link {
  const std::vector<uint8_t> &Bytes;
  std::string Name;
  PeImage Pe;
  ByteView View;
  std::vector<std::string> Names;
  Link(const std::vector<uint8_t> &B, const std::string &N)
      : Bytes(B), Name(N), Pe(ReadPe(B, N)), View(B, N) {
    for (const SectionHeader &S : Pe.Sections) Names.push_back(SectionName(View, Pe, S));
  }
  std::set<uint32_t> Relocations() const {
    DataDirectory D = Pe.Directory(DIRECTORY_BASE_RELOCATION);
    std::set<uint32_t> Out;
    if (D.Size == 0) return Out;
    for (const SectionHeader &S : Pe.Sections) {
      if (D.VirtualAddress >= S.VirtualAddress &&
          D.VirtualAddress - S.VirtualAddress < S.SizeOfRawData) {
        uint64_t Offset = uint64_t(S.PointerToRawData) + (D.VirtualAddress - S.VirtualAddress);
        for (const RelocationSite &R : ReadRelocations(View, Offset, D.Size)) Out.insert(R.Rva);
      }
    }
    return Out;
  }
  // The byte at Rva in the file, 0 past a section's raw data.
  uint8_t At(const SectionHeader &S, uint32_t Rva) const {
    uint32_t In = Rva - S.VirtualAddress;
    return In < S.SizeOfRawData ? View.U8(uint64_t(S.PointerToRawData) + In, Name) : 0;
  }
};

uint32_t Word(const Link &L, const SectionHeader &S, uint32_t Rva) {
  uint32_t V = 0;
  for (int K = 3; K >= 0; --K) V = V << 8 | L.At(S, Rva + uint32_t(K));
  return V;
}

}  // namespace

std::vector<uint8_t> DebugFileFromLinks(const std::vector<uint8_t> &Flash,
                                        const std::string &FlashName,
                                        const std::vector<uint8_t> &Debug,
                                        const std::string &DebugName,
                                        const std::map<std::string, uint32_t> &Symbols) {
  Link F(Flash, FlashName), D(Debug, DebugName);
  auto Fail = [&](const std::string &What) {
    throw Error(fmt::format("{}: {}; it is not a debug link of {}", DebugName, What, FlashName));
  };
  std::vector<size_t> Kept;  // D's sections that are not DWARF, in order
  for (size_t I = 0; I < D.Pe.Sections.size(); ++I) {
    if (!IsDebug(D.Names[I])) Kept.push_back(I);
  }
  if (Kept.size() != F.Pe.Sections.size()) {
    Fail(fmt::format("it has {} sections besides the DWARF ones, the image {}", Kept.size(),
                     F.Pe.Sections.size()));
  }
  if (F.Pe.Sections.empty()) Fail("the image has no sections");
  // Each section lies higher in the debug link by its own amount: the
  // longer section table moves them all, and the debug directory grows the
  // section it is put in (the constants), which moves those after it.
  std::vector<uint32_t> Shifts;
  for (size_t K = 0; K < Kept.size(); ++K)
    Shifts.push_back(D.Pe.Sections[Kept[K]].VirtualAddress - F.Pe.Sections[K].VirtualAddress);
  // Where an address of the image lies in the debug link.
  auto Moved = [&](uint32_t Address) {
    uint32_t Rva = Address - F.Pe.ImageBase;
    uint32_t Shift = 0;
    for (size_t K = 0; K < Kept.size(); ++K) {
      const SectionHeader &S = F.Pe.Sections[K];
      if (Rva >= S.VirtualAddress &&
          Rva - S.VirtualAddress <= std::max(S.VirtualSize, S.SizeOfRawData))
        Shift = Shifts[K];
    }
    return D.Pe.ImageBase + Rva + Shift;
  };
  std::set<uint32_t> FlashSites = F.Relocations(), DebugSites = D.Relocations();
  std::vector<ElfSection> Sections;
  std::vector<uint8_t> Code;  // the image's code section, where CodeAddress says
  uint32_t CodeAddress = 0, CodeRva = 0;
  for (size_t K = 0; K < Kept.size(); ++K) {
    const SectionHeader &Fs = F.Pe.Sections[K], &Ds = D.Pe.Sections[Kept[K]];
    const uint32_t Shift = Shifts[K];
    // The relocation blocks follow the pages, which the shifts move: their
    // sites are compared with the code instead.
    bool IsRelocations =
        F.Pe.Directory(DIRECTORY_BASE_RELOCATION).VirtualAddress == Fs.VirtualAddress;
    if (F.Names[K] != D.Names[Kept[K]] || (!IsRelocations && Ds.VirtualSize < Fs.VirtualSize)) {
      Fail(fmt::format("its section {} does not match the image's {}", D.Names[Kept[K]],
                       F.Names[K]));
    }
    if (Fs.VirtualAddress <= F.Pe.AddressOfEntryPoint &&
        F.Pe.AddressOfEntryPoint - Fs.VirtualAddress < Fs.VirtualSize &&
        D.Pe.AddressOfEntryPoint - F.Pe.AddressOfEntryPoint != Shift) {
      Fail("its entry point is elsewhere in the code");
    }
    if (!IsRelocations) {
      for (uint32_t Rva = Fs.VirtualAddress; Rva < Fs.VirtualAddress + Fs.VirtualSize;) {
        if (FlashSites.count(Rva)) {
          if (!DebugSites.count(Rva + Shift) ||
              Word(D, Ds, Rva + Shift) != Moved(Word(F, Fs, Rva))) {
            Fail(fmt::format(
                "the address relocated at RVA 0x{:X} differs from the image's at 0x{:X}",
                Rva + Shift, Rva));
          }
          Rva += 4;
          continue;
        }
        if (DebugSites.count(Rva + Shift) || D.At(Ds, Rva + Shift) != F.At(Fs, Rva)) {
          Fail(fmt::format("its code at RVA 0x{:X} differs from the image's at 0x{:X}", Rva + Shift,
                           Rva));
        }
        ++Rva;
      }
      ElfSection S;
      S.Name = F.Names[K];
      S.Type = ELF_SHT_NOBITS;
      S.Flags = ELF_SHF_ALLOC | (Fs.Executable() ? ELF_SHF_EXECINSTR : 0);
      S.Address = D.Pe.ImageBase + Ds.VirtualAddress;
      S.Size = Fs.VirtualSize;
      S.Align = 16;
      if (Fs.Executable() && Code.empty()) {
        CodeAddress = S.Address;
        CodeRva = Fs.VirtualAddress;
        for (uint32_t Rva = Fs.VirtualAddress; Rva < Fs.VirtualAddress + Fs.VirtualSize; ++Rva)
          Code.push_back(F.At(Fs, Rva));
      }
      Sections.push_back(std::move(S));
    }
  }
  if (Code.empty()) Fail("the image has no code section");
  for (size_t I = 0; I < D.Pe.Sections.size(); ++I) {
    if (!IsDebug(D.Names[I])) continue;
    const SectionHeader &Ds = D.Pe.Sections[I];
    ElfSection S;
    S.Name = D.Names[I];
    uint32_t Size = std::min(Ds.VirtualSize, Ds.SizeOfRawData);
    D.View.Require(Ds.PointerToRawData, Size, "section " + S.Name);
    S.Data.assign(Debug.begin() + Ds.PointerToRawData, Debug.begin() + Ds.PointerToRawData + Size);
    if (S.Name == ".debug_abbrev") LinkageNamesAsDescriptions(S.Data, DebugName);
    Sections.push_back(std::move(S));
  }
  const uint32_t Entry = D.Pe.ImageBase + D.Pe.AddressOfEntryPoint;

  // The functions: map symbols in code the line table covers (constants
  // merged into the code section have no lines), each up to the next or to
  // the end of its sequence.
  std::vector<std::pair<uint32_t, uint32_t>> Sequences =
      LineSequences(WriteElf(Sections, {}, Entry), DebugName);
  std::map<uint32_t, std::string> Starts;
  for (const auto &[Name, Rva] : Symbols) {
    if (IsDataName(Name) || Rva < CodeRva || Rva - CodeRva >= Code.size()) continue;
    uint32_t A = CodeAddress + (Rva - CodeRva);
    for (const auto &[Lo, Hi] : Sequences) {
      if (A >= Lo && A < Hi) Starts.emplace(A, ShortName(Name));
    }
  }
  std::vector<ElfSymbol> Functions;
  std::vector<std::pair<uint32_t, uint32_t>> Ranges;
  for (auto It = Starts.begin(); It != Starts.end(); ++It) {
    uint32_t End = CodeAddress + uint32_t(Code.size());
    for (const auto &[Lo, Hi] : Sequences) {
      if (It->first >= Lo && It->first < Hi) End = std::min(End, Hi);
    }
    if (auto Next = std::next(It); Next != Starts.end()) End = std::min(End, Next->first);
    Functions.push_back({It->second, It->first, End - It->first, 0});
    Ranges.push_back({It->first, End});
  }
  ElfSection Frame;
  Frame.Name = ".debug_frame";
  Frame.Data = DebugFrameFromCode(Code, CodeAddress, Ranges);
  Frame.Align = 4;
  Sections.push_back(std::move(Frame));
  return WriteElf(Sections, Functions, Entry);
}

}  // namespace pulsetrail::emu
