// What GDB loads to debug a run at source level: a command file that adds
// each module's symbols at the address where it runs, the module's debug file
// (its DWARF, moved by the offset between link and run) where the build left
// one beside its map, else an ELF file of its map symbols made here; and
// for a module with a map, an ELF file of the same functions qualified by
// the map's name ("hello::_ModuleEntryPoint"), so that GDB can be told one
// module's copy of a name that several modules have.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulate/gdb_remote.h"
#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// The symbol files the script adds for one image, each with its offset.
struct GdbImageSymbols {
  std::string Image;       // its Path
  uint32_t ImageBase = 0;  // where it runs, for which the offsets hold
  std::vector<GdbLibrary> Files;
};

struct GdbSymbolSet {
  std::string Script;  // GDB commands (`source FILE`, or `gdb -x FILE`)
  // Files the script names that are to be written, each Dir/name.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> Files;
  std::vector<GdbImageSymbols> Images;  // in the order given
};

// Dir is the folder the script and its files go to (absolute); Stem starts
// the names of the files made here ("<Stem>-<n>.elf").
GdbSymbolSet GdbSymbols(const std::vector<const LoadedImage *> &Images, const std::string &Dir,
                        const std::string &Stem);

// The symbol files of Original moved to Copy, a copy of it at another base
// (a module shadowed into permanent memory, its layout the original's):
// for the debugger to load while the run goes on. Empty when Set holds no
// symbols of Original.
std::vector<GdbLibrary> GdbCopySymbols(const GdbSymbolSet &Set, const LoadedImage &Original,
                                       const LoadedImage &Copy);

}  // namespace pulsetrail::emu
