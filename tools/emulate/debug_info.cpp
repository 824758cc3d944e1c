#include "tools/emulate/debug_info.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail::emu {

namespace {

struct Fd {
  int N;
  ~Fd() {
    if (N >= 0) ::close(N);
  }
};
struct DwarfDeleter {
  void operator()(Dwarf *D) const { dwarf_end(D); }
};

std::string Text(const char *S) { return S != nullptr ? S : ""; }

// The name, declaring file and line of a function, following an out-of-line
// copy to the function it was made from.
void Describe(Dwarf_Die *Die, DebugFunction &F) {
  Dwarf_Attribute A;
  F.Name = Text(dwarf_formstring(dwarf_attr_integrate(Die, DW_AT_name, &A)));
  const char *File = dwarf_decl_file(Die);
  F.File = Text(File);
  int Line = 0;
  if (dwarf_decl_line(Die, &Line) == 0) F.Line = Line;
}

void Functions(Dwarf_Die *Parent, uint32_t Offset, std::vector<DebugFunction> &Out) {
  Dwarf_Die Child;
  if (dwarf_child(Parent, &Child) != 0) return;
  do {
    int Tag = dwarf_tag(&Child);
    if (Tag == DW_TAG_subprogram) {
      Dwarf_Addr Low = 0, High = 0;
      if (dwarf_lowpc(&Child, &Low) == 0 && dwarf_highpc(&Child, &High) == 0 && High > Low) {
        DebugFunction F;
        Describe(&Child, F);
        F.Low = uint32_t(Low) + Offset;
        F.High = uint32_t(High) + Offset;
        Out.push_back(std::move(F));
      }
    } else if (Tag == DW_TAG_namespace || Tag == DW_TAG_class_type ||
               Tag == DW_TAG_structure_type) {
      Functions(&Child, Offset, Out);
    }
  } while (dwarf_siblingof(&Child, &Child) == 0);
}

// Every unit's functions and line rows, moved by Shift.
void ReadUnits(Dwarf *Dw, uint32_t Shift, const std::string &Path, DebugInfo &Info) {
  auto Fail = [&](const std::string &What) { throw Error(fmt::format("{}: {}", Path, What)); };
  Dwarf_Off Off = 0, Next = 0;
  size_t HeaderSize = 0;
  while (dwarf_nextcu(Dw, Off, &Next, &HeaderSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die Cu;
    const Dwarf_Off CuOff = Off;
    if (dwarf_offdie(Dw, Off + HeaderSize, &Cu) == nullptr) {
      Fail(fmt::format("compilation unit at offset 0x{:X} cannot be read: {}", CuOff,
                       dwarf_errmsg(-1)));
    }
    Off = Next;
    Functions(&Cu, Shift, Info.Functions);
    Dwarf_Lines *Lines = nullptr;
    size_t Count = 0;
    if (dwarf_getsrclines(&Cu, &Lines, &Count) != 0) continue;  // a unit without lines
    for (size_t I = 0; I < Count; ++I) {
      Dwarf_Line *L = dwarf_onesrcline(Lines, I);
      Dwarf_Addr A = 0;
      int Line = 0;
      bool End = false;
      if (L == nullptr || dwarf_lineaddr(L, &A) != 0 || dwarf_lineno(L, &Line) != 0 ||
          dwarf_lineendsequence(L, &End) != 0) {
        Fail(fmt::format("the line table of the unit at offset 0x{:X} cannot be read", CuOff));
      }
      Info.Lines.push_back(
          {uint32_t(A) + Shift, Text(dwarf_linesrc(L, nullptr, nullptr)), Line, End});
    }
  }
}

}  // namespace

DebugInfo ReadDebugInfo(const LoadedImage &Image, const std::string &Path) {
  DebugInfo Info;
  Info.Path = Path;
  auto Fail = [&](const std::string &What) { throw Error(fmt::format("{}: {}", Path, What)); };
  Fd File{::open(Path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (File.N < 0) Fail(fmt::format("cannot open the debug file: {}", std::strerror(errno)));
  std::unique_ptr<Dwarf, DwarfDeleter> Dw(dwarf_begin(File.N, DWARF_C_READ));
  if (!Dw) Fail(fmt::format("no DWARF to read: {}", dwarf_errmsg(-1)));

  // The code section's address in the file against the image's.
  Elf *E = dwarf_getelf(Dw.get());
  size_t Names = 0;
  if (E == nullptr || elf_getshdrstrndx(E, &Names) != 0) Fail("not an ELF file with sections");
  std::optional<uint32_t> FileText;
  for (Elf_Scn *S = elf_nextscn(E, nullptr); S != nullptr; S = elf_nextscn(E, S)) {
    GElf_Shdr H;
    if (gelf_getshdr(S, &H) != nullptr && (H.sh_flags & SHF_EXECINSTR) != 0) {
      FileText = uint32_t(H.sh_addr);
      break;
    }
  }
  std::optional<uint32_t> ImageText;
  for (const ImageSection &S : Image.Sections) {
    if (S.Executable) {
      ImageText = Image.ImageBase + S.Rva;
      break;
    }
  }
  if (!FileText || !ImageText) Fail("no code section to place it by");
  Info.Offset = int64_t(*ImageText) - int64_t(*FileText);
  const uint32_t Shift = uint32_t(Info.Offset);

  ReadUnits(Dw.get(), Shift, Path, Info);
  // The file's function symbols, where the build put those the DWARF of
  // line tables leaves out (it names only inlined functions).
  std::vector<DebugFunction> Symbols;
  for (Elf_Scn *S = elf_nextscn(E, nullptr); S != nullptr; S = elf_nextscn(E, S)) {
    GElf_Shdr H;
    if (gelf_getshdr(S, &H) == nullptr || H.sh_type != SHT_SYMTAB || H.sh_entsize == 0) continue;
    Elf_Data *Data = elf_getdata(S, nullptr);
    for (size_t I = 0; Data != nullptr && I < H.sh_size / H.sh_entsize; ++I) {
      GElf_Sym Sym;
      if (gelf_getsym(Data, int(I), &Sym) == nullptr || GELF_ST_TYPE(Sym.st_info) != STT_FUNC)
        continue;
      DebugFunction F;
      F.Name = Text(elf_strptr(E, H.sh_link, Sym.st_name));
      F.Low = uint32_t(Sym.st_value) + Shift;
      F.High = F.Low + uint32_t(Sym.st_size);
      Symbols.push_back(std::move(F));
    }
  }
  if (!Symbols.empty()) Info.Functions = std::move(Symbols);
  for (DebugFunction &F : Info.Functions) {
    if (!F.File.empty()) continue;
    for (const LineRow &R : Info.Lines) {
      if (R.Address == F.Low && !R.End) {
        F.File = R.File;
        F.Line = R.Line;
        break;
      }
    }
  }
  std::sort(Info.Functions.begin(), Info.Functions.end(),
            [](const DebugFunction &A, const DebugFunction &B) { return A.Low < B.Low; });
  return Info;
}

std::vector<std::pair<uint32_t, uint32_t>> LineSequences(const std::vector<uint8_t> &Elf,
                                                         const std::string &Name) {
  elf_version(EV_CURRENT);
  std::vector<uint8_t> Copy = Elf;  // libelf takes a writable buffer
  ::Elf *E = elf_memory(reinterpret_cast<char *>(Copy.data()), Copy.size());
  if (E == nullptr) throw Error(fmt::format("{}: not an ELF file: {}", Name, elf_errmsg(-1)));
  std::unique_ptr<Dwarf, DwarfDeleter> Dw(dwarf_begin_elf(E, DWARF_C_READ, nullptr));
  if (!Dw) {
    elf_end(E);
    throw Error(fmt::format("{}: no DWARF to read: {}", Name, dwarf_errmsg(-1)));
  }
  DebugInfo Info;
  try {
    ReadUnits(Dw.get(), 0, Name, Info);
  } catch (...) {
    Dw.reset();
    elf_end(E);
    throw;
  }
  Dw.reset();
  elf_end(E);
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  std::optional<uint32_t> Start;
  for (const LineRow &R : Info.Lines) {
    if (!Start) Start = R.Address;
    if (R.End) {
      if (R.Address > *Start) Out.push_back({*Start, R.Address});
      Start.reset();
    }
  }
  return Out;
}

}  // namespace pulsetrail::emu
