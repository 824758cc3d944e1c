// Which parts of the images a run executed: per function, how often it was
// called and how many of its instructions ran; per source line (from the
// module's debug file), how often it ran, and how each conditional branch
// went. Written as text and as an lcov tracefile that genhtml renders.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/emulate/disasm.h"
#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// What the code hook counts: each instruction executed, and each step from
// one instruction to the next (NONE as the first of a run).
struct ExecutionCounts {
  static constexpr uint32_t NONE = 0xFFFFFFFF;
  std::unordered_map<uint32_t, uint64_t> Instructions;
  std::unordered_map<uint64_t, uint64_t> Steps;  // From << 32 | To
  uint32_t Previous = NONE;

  void Count(uint32_t Address) {
    ++Instructions[Address];
    ++Steps[uint64_t(Previous) << 32 | Address];
    Previous = Address;
  }
  uint64_t Executed(uint32_t Address) const;
  uint64_t Stepped(uint32_t From, uint32_t To) const;
};

struct FunctionCoverage {
  std::string Name;
  std::string File;  // its source file, "" without a debug file
  int Line = 0;
  uint32_t Rva = 0;
  uint32_t Size = 0;
  uint64_t Calls = 0;            // entered by a CALL, or from outside the image
  uint32_t Instructions = 0;     // decoded in its bytes
  uint32_t InstructionsRun = 0;  // of those, executed at least once
};

struct LineCoverage {
  std::string File;
  int Line = 0;
  uint64_t Count = 0;  // times its code was entered
  // One per conditional jump in its code: times taken and not taken.
  std::vector<std::pair<uint64_t, uint64_t>> Branches;
};

struct ImageCoverage {
  std::string Image;  // its name in the report (UI name or path)
  std::vector<FunctionCoverage> Functions;
  std::vector<LineCoverage> Lines;  // empty without a debug file
  // [first, last] of each copy whose runs are counted with it.
  std::vector<std::pair<uint32_t, uint32_t>> Copies;
};

// A copy of an image that ran from elsewhere (a module shadowed into
// permanent memory): the original's layout at another base.
struct CodeCopy {
  const LoadedImage *Original = nullptr;
  const LoadedImage *Copy = nullptr;
};

// Counts in which what ran in a copy is counted at the same place of its
// original, so that it adds to the original's calls, lines and branches.
ExecutionCounts FoldCopies(const ExecutionCounts &Counts, const std::vector<CodeCopy> &Copies);

// How the instruction at an address moves control, for any image of the run
// (the caller of a function may lie in another module).
using TransferAt = std::function<ControlTransfer(uint32_t Address)>;

// The functions of Image are those of its debug file (DebugPath, "" for
// none), else its map's symbols in executable sections that are not data;
// without either, each code section is one function named after it. A
// function's calls are the steps to its first instruction from a CALL, from
// a return (the platform handing over) or from outside the image; a jump
// back to its start is not a call.
ImageCoverage SummarizeCoverage(const LoadedImage &Image, const std::string &Label,
                                const std::string &DebugPath, const ExecutionCounts &Counts,
                                const TransferAt &Transfer);

std::string CoverageText(const std::vector<ImageCoverage> &Images);
// One record per source file of the images that have source lines.
std::string CoverageLcov(const std::vector<ImageCoverage> &Images);

}  // namespace pulsetrail::emu
