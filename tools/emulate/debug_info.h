// What an image's debug file tells, read with elfutils' libdw: its functions
// and its line table, at the addresses where the image runs (the debug file
// holds those of the link; the difference is taken from the code section).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

struct DebugFunction {
  std::string Name;
  std::string File;  // where it is declared, as the build named it
  int Line = 0;
  uint32_t Low = 0, High = 0;  // [Low, High) where it runs
};

// One row of the line table: the code from Address up to the next row's
// address belongs to File:Line. A row with End set closes a sequence.
struct LineRow {
  uint32_t Address = 0;
  std::string File;
  int Line = 0;
  bool End = false;
};

struct DebugInfo {
  std::string Path;
  // Where the image runs less where the debug file puts it: the offset GDB
  // takes (add-symbol-file -o).
  int64_t Offset = 0;
  std::vector<DebugFunction> Functions;  // by address
  std::vector<LineRow> Lines;            // sequences in the table's order
};

// Reads Path, the debug file of Image. Throws Error naming the file when it
// is not a debug file of this image (no code section, no DWARF, a malformed
// table).
DebugInfo ReadDebugInfo(const LoadedImage &Image, const std::string &Path);

// The [start, end) addresses of each sequence of the line table in an ELF
// file held in memory, as the file gives them: where the DWARF says code is.
// Throws Error naming Name when the file or its DWARF cannot be read.
std::vector<std::pair<uint32_t, uint32_t>> LineSequences(const std::vector<uint8_t> &Elf,
                                                         const std::string &Name);

}  // namespace pulsetrail::emu
