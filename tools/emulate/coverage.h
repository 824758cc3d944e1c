// Which parts of the images a run executed, summed per function of each
// image's map: how often each function was entered and how many of its
// instructions ran. Written as text and as an lcov tracefile at function
// level (one record per image, the functions in address order).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// Address -> times the instruction there was executed.
using ExecutionCounts = std::map<uint32_t, uint64_t>;

struct FunctionCoverage {
  std::string Name;
  uint32_t Rva = 0;
  uint32_t Size = 0;             // up to the next symbol or the end of its section
  uint64_t Entries = 0;          // executions of its first instruction
  uint32_t Instructions = 0;     // decoded in its bytes
  uint32_t InstructionsRun = 0;  // of those, executed at least once
};

struct ImageCoverage {
  std::string Image;  // its name in the report (UI name or path)
  std::vector<FunctionCoverage> Functions;
};

// The functions of Image are its map's symbols that lie in executable
// sections; without a map the whole of each code section is one function
// named after it.
ImageCoverage SummarizeCoverage(const LoadedImage &Image, const std::string &Label,
                                const ExecutionCounts &Counts);

std::string CoverageText(const std::vector<ImageCoverage> &Images);
std::string CoverageLcov(const std::vector<ImageCoverage> &Images);

}  // namespace pulsetrail::emu
