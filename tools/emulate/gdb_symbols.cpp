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
  auto AddFile = [&](std::vector<uint8_t> Bytes) {
    std::string Name = fmt::format("{}-{}.elf", Stem, ++N);
    Set.Files.push_back({Name, std::move(Bytes)});
    Set.Script += fmt::format("add-symbol-file {} -o 0\n",
                              Quoted((std::filesystem::path(Dir) / Name).string()));
  };
  for (const LoadedImage *Image : Images) {
    Set.Script += fmt::format("# {} at 0x{:08X}\n", Image->Path, Image->ImageBase);
    if (std::string Debug = DebugBeside(Image->MapPath); !Debug.empty()) {
      DebugInfo Info = ReadDebugInfo(*Image, Debug);
      std::string Path = std::filesystem::absolute(Debug).lexically_normal().string();
      Set.Script += fmt::format("add-symbol-file {} -o {}\n", Quoted(Path), Signed(Info.Offset));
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

}  // namespace pulsetrail::emu
