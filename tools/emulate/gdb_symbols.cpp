#include "tools/emulate/gdb_symbols.h"

#include <filesystem>

#include <fmt/core.h>

#include "tools/emulate/debug_info.h"
#include "tools/emulate/elf_symbols.h"
#include "tools/emulate/peim_image.h"

namespace pulsetrail::emu {

namespace {

// A file name as GDB's command line takes it: in double quotes, with
// backslashes and quotes escaped.
std::string Quoted(const std::string &Path) {
  std::string Out = "\"";
  for (char C : Path) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

std::string Signed(int64_t V) {
  return V < 0 ? fmt::format("-0x{:X}", uint64_t(-V)) : fmt::format("0x{:X}", uint64_t(V));
}

}  // namespace

GdbSymbolSet GdbSymbols(const std::vector<const LoadedImage *> &Images, const std::string &Dir,
                        const std::string &Stem) {
  GdbSymbolSet Set;
  Set.Script =
      "# The symbols of every module the emulated run holds, each where it runs.\n"
      "set confirm off\n";
  int N = 0;
  auto Add = [&Set](const std::string &Path, int64_t Offset) {
    Set.Script += fmt::format("add-symbol-file {} -o {}\n", Quoted(Path), Signed(Offset));
    Set.Images.back().Files.push_back({Path, Offset});
  };
  auto AddFile = [&](std::vector<uint8_t> Bytes) {
    std::string Name = fmt::format("{}-{}.elf", Stem, ++N);
    Set.Files.push_back({Name, std::move(Bytes)});
    Add((std::filesystem::path(Dir) / Name).string(), 0);
  };
  for (const LoadedImage *Image : Images) {
    Set.Script += fmt::format("# {} at 0x{:08X}\n", Image->Path, Image->ImageBase);
    Set.Images.push_back({Image->Path, Image->ImageBase, {}});
    if (std::string Debug = DebugBeside(Image->MapPath); !Debug.empty()) {
      DebugInfo Info = ReadDebugInfo(*Image, Debug);
      Add(std::filesystem::absolute(Debug).lexically_normal().string(), Info.Offset);
    } else {
      AddFile(ElfSymbolFile(*Image));
    }
    // The same functions qualified by the module's map (and debug file)
    // name, "hello::_ModuleEntryPoint": a name that every module has, or
    // the channel's functions that several modules link, given for one.
    if (!Image->MapPath.empty()) {
      AddFile(ElfSymbolFile(*Image, std::filesystem::path(Image->MapPath).stem().string() + "::"));
    }
  }
  Set.Script += "set confirm on\n";
  return Set;
}

std::vector<GdbLibrary> GdbCopySymbols(const GdbSymbolSet &Set, const LoadedImage &Original,
                                       const LoadedImage &Copy) {
  std::vector<GdbLibrary> Out;
  for (const GdbImageSymbols &I : Set.Images) {
    if (I.Image != Original.Path || I.ImageBase != Original.ImageBase) continue;
    const int64_t Moved = int64_t(Copy.ImageBase) - int64_t(Original.ImageBase);
    for (const GdbLibrary &F : I.Files) Out.push_back({F.Path, F.Offset + Moved});
    break;
  }
  return Out;
}

}  // namespace pulsetrail::emu
