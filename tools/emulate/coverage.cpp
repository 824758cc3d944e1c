#include "tools/emulate/coverage.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/emulate/disasm.h"

namespace pulsetrail::emu {

ImageCoverage SummarizeCoverage(const LoadedImage &Image, const std::string &Label,
                                const ExecutionCounts &Counts) {
  ImageCoverage C;
  C.Image = Label;
  auto Bytes = [&](uint32_t Rva, uint32_t Size) {
    std::vector<uint8_t> Out;
    uint64_t Offset = uint64_t(Image.ImageBase) + Rva - Image.LoadAddress;
    for (uint64_t I = 0; I < Size && Offset + I < Image.Bytes.size(); ++I) {
      Out.push_back(Image.Bytes[Offset + I]);
    }
    return Out;
  };
  for (const ImageSection &S : Image.Sections) {
    if (!S.Executable) continue;
    // Symbols in this section, by address; a name on the section start if
    // none is there.
    std::vector<std::pair<uint32_t, std::string>> Starts;
    for (const auto &[Name, Rva] : Image.Symbols) {
      if (Rva >= S.Rva && Rva < S.Rva + S.Size) Starts.push_back({Rva, Name});
    }
    std::sort(Starts.begin(), Starts.end());
    if (Starts.empty() || Starts.front().first != S.Rva) {
      Starts.insert(
          Starts.begin(),
          {S.Rva, Image.Symbols.empty() ? S.Name : S.Name + " (before the first symbol)"});
    }
    for (size_t I = 0; I < Starts.size(); ++I) {
      // Two names on one address (aliases): the later one gets the bytes.
      uint32_t End = I + 1 < Starts.size() ? Starts[I + 1].first : S.Rva + S.Size;
      FunctionCoverage F{Starts[I].second, Starts[I].first, End - Starts[I].first, 0, 0, 0};
      uint32_t Base = Image.ImageBase + F.Rva;
      if (auto It = Counts.find(Base); It != Counts.end() && F.Size != 0) F.Entries = It->second;
      for (uint32_t A : InstructionStarts(Bytes(F.Rva, F.Size), Base)) {
        ++F.Instructions;
        if (Counts.count(A)) ++F.InstructionsRun;
      }
      if (F.Size != 0) C.Functions.push_back(F);
    }
  }
  return C;
}

std::string CoverageText(const std::vector<ImageCoverage> &Images) {
  std::string Out;
  for (const ImageCoverage &I : Images) {
    uint32_t Hit = 0, Total = 0, Run = 0;
    for (const FunctionCoverage &F : I.Functions) {
      Hit += F.InstructionsRun > 0;
      Total += F.Instructions;
      Run += F.InstructionsRun;
    }
    Out += fmt::format("{}: {} of {} functions entered, {} of {} instructions executed\n", I.Image,
                       Hit, I.Functions.size(), Run, Total);
    for (const FunctionCoverage &F : I.Functions) {
      Out += fmt::format("  {:>5}  {:>4}/{:<4} {:>8}  0x{:05X}+{:<5} {}\n",
                         F.InstructionsRun ? "run" : "-", F.InstructionsRun, F.Instructions,
                         F.Entries, F.Rva, F.Size, F.Name);
    }
  }
  return Out;
}

std::string CoverageLcov(const std::vector<ImageCoverage> &Images) {
  // No source lines exist for the image; each function's "line" is its
  // place in address order, which keeps the order of the map.
  std::string Out;
  for (const ImageCoverage &I : Images) {
    Out += "TN:\nSF:" + I.Image + "\n";
    for (size_t K = 0; K < I.Functions.size(); ++K) {
      Out += fmt::format("FN:{},{}\n", K + 1, I.Functions[K].Name);
    }
    uint32_t Hit = 0;
    for (const FunctionCoverage &F : I.Functions) {
      // Entered, or reached some other way (a jump into it): both count.
      uint64_t N = F.Entries ? F.Entries : (F.InstructionsRun ? 1 : 0);
      Hit += N != 0;
      Out += fmt::format("FNDA:{},{}\n", N, F.Name);
    }
    Out += fmt::format("FNF:{}\nFNH:{}\nend_of_record\n", I.Functions.size(), Hit);
  }
  return Out;
}

}  // namespace pulsetrail::emu
