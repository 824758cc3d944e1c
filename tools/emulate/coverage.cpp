#include "tools/emulate/coverage.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include <fmt/core.h>

#include "tools/emulate/debug_info.h"
#include "tools/emulate/symbols.h"

namespace pulsetrail::emu {

uint64_t ExecutionCounts::Executed(uint32_t Address) const {
  auto It = Instructions.find(Address);
  return It == Instructions.end() ? 0 : It->second;
}

uint64_t ExecutionCounts::Stepped(uint32_t From, uint32_t To) const {
  auto It = Steps.find(uint64_t(From) << 32 | To);
  return It == Steps.end() ? 0 : It->second;
}

namespace {

struct Span {
  uint32_t Start, End;
};

std::vector<uint8_t> BytesAt(const LoadedImage &Image, uint32_t Address, uint32_t Size) {
  std::vector<uint8_t> Out;
  uint64_t Offset = uint64_t(Address) - Image.LoadAddress;
  for (uint64_t I = 0; I < Size && Offset + I < Image.Bytes.size(); ++I)
    Out.push_back(Image.Bytes[Offset + I]);
  return Out;
}

bool InCode(const LoadedImage &Image, uint32_t Address) {
  for (const ImageSection &S : Image.Sections) {
    uint64_t Lo = uint64_t(Image.ImageBase) + S.Rva;
    if (S.Executable && Address >= Lo && Address < Lo + S.Size) return true;
  }
  return false;
}

// The functions with their address ranges, named.
std::vector<FunctionCoverage> FunctionsOf(const LoadedImage &Image, const DebugInfo *Debug) {
  std::vector<FunctionCoverage> Out;
  if (Debug != nullptr) {
    for (const DebugFunction &F : Debug->Functions) {
      if (F.High <= F.Low || !InCode(Image, F.Low)) continue;
      Out.push_back({F.Name, F.File, F.Line, F.Low - Image.ImageBase, F.High - F.Low});
    }
    return Out;
  }
  for (const ImageSection &S : Image.Sections) {
    if (!S.Executable) continue;
    // Every symbol ends the one before it; data (constants kept with the
    // code) is no function.
    std::map<uint32_t, std::pair<std::string, bool>> Starts;
    for (const auto &[Name, Rva] : Image.Symbols) {
      if (Rva >= S.Rva && Rva < S.Rva + S.Size)
        Starts.emplace(Rva, std::make_pair(ShortName(Name), IsDataName(Name)));
    }
    if (Starts.empty() || Starts.begin()->first != S.Rva) {
      Starts.emplace(
          S.Rva,
          std::make_pair(Image.Symbols.empty() ? S.Name : S.Name + " (before the first symbol)",
                         false));
    }
    for (auto It = Starts.begin(); It != Starts.end(); ++It) {
      auto Next = std::next(It);
      uint32_t End = Next == Starts.end() ? S.Rva + S.Size : Next->first;
      if (End > It->first && !It->second.second)
        Out.push_back({It->second.first, "", 0, It->first, End - It->first});
    }
  }
  return Out;
}

}  // namespace

ExecutionCounts FoldCopies(const ExecutionCounts &Counts, const std::vector<CodeCopy> &Copies) {
  auto Folded = [&Copies](uint32_t A) {
    for (const CodeCopy &C : Copies) {
      const uint64_t End = uint64_t(C.Copy->LoadAddress) + C.Copy->Bytes.size();
      if (A >= C.Copy->ImageBase && A < End) return A - C.Copy->ImageBase + C.Original->ImageBase;
    }
    return A;
  };
  ExecutionCounts Out;
  for (const auto &[A, N] : Counts.Instructions) Out.Instructions[Folded(A)] += N;
  for (const auto &[Key, N] : Counts.Steps) {
    const uint32_t From = uint32_t(Key >> 32), To = uint32_t(Key);
    const uint32_t F = From == ExecutionCounts::NONE ? From : Folded(From);
    Out.Steps[uint64_t(F) << 32 | Folded(To)] += N;
  }
  return Out;
}

ImageCoverage SummarizeCoverage(const LoadedImage &Image, const std::string &Label,
                                const std::string &DebugPath, const ExecutionCounts &Counts,
                                const TransferAt &Transfer) {
  ImageCoverage C;
  C.Image = Label;
  std::optional<DebugInfo> Debug;
  if (!DebugPath.empty()) Debug = ReadDebugInfo(Image, DebugPath);
  C.Functions = FunctionsOf(Image, Debug ? &*Debug : nullptr);

  // The steps into each function's start that are calls.
  std::map<uint32_t, uint64_t> Calls;
  for (const FunctionCoverage &F : C.Functions) Calls[Image.ImageBase + F.Rva] = 0;
  for (const auto &[Key, N] : Counts.Steps) {
    uint32_t From = uint32_t(Key >> 32), To = uint32_t(Key);
    auto It = Calls.find(To);
    if (It == Calls.end()) continue;
    bool IsCall = From == ExecutionCounts::NONE || !InCode(Image, From);
    if (!IsCall) {
      ControlTransfer::Type K = Transfer(From).Kind;
      IsCall = K == ControlTransfer::Call || K == ControlTransfer::Return;
    }
    if (IsCall) It->second += N;
  }
  for (FunctionCoverage &F : C.Functions) {
    uint32_t Base = Image.ImageBase + F.Rva;
    F.Calls = Calls[Base];
    for (uint32_t A : InstructionStarts(BytesAt(Image, Base, F.Size), Base)) {
      ++F.Instructions;
      F.InstructionsRun += Counts.Executed(A) != 0;
    }
  }
  if (!Debug) return C;

  // Lines: each row's code runs from its address to the next row's.
  std::map<std::pair<std::string, int>, LineCoverage> Lines;
  const std::vector<LineRow> &Rows = Debug->Lines;
  for (size_t I = 0; I + 1 < Rows.size(); ++I) {
    const LineRow &R = Rows[I];
    if (R.End || Rows[I + 1].Address <= R.Address || !InCode(Image, R.Address)) continue;
    if (R.Line == 0) continue;  // code the compiler made of no line
    LineCoverage &L = Lines[{R.File, R.Line}];
    L.File = R.File;
    L.Line = R.Line;
    L.Count = std::max(L.Count, Counts.Executed(R.Address));
    uint32_t Size = Rows[I + 1].Address - R.Address;
    std::vector<uint8_t> Bytes = BytesAt(Image, R.Address, Size + 15);
    for (uint32_t A : InstructionStarts(BytesAt(Image, R.Address, Size), R.Address)) {
      ControlTransfer T =
          ControlTransferAt(std::vector<uint8_t>(Bytes.begin() + (A - R.Address), Bytes.end()), A);
      if (T.Kind != ControlTransfer::ConditionalJump || !T.Target) continue;
      L.Branches.push_back({Counts.Stepped(A, *T.Target), Counts.Stepped(A, T.Next)});
    }
  }
  for (auto &[Key, L] : Lines) C.Lines.push_back(std::move(L));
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
    Out += fmt::format("{}: {} of {} functions entered, {} of {} instructions executed", I.Image,
                       Hit, I.Functions.size(), Run, Total);
    if (!I.Lines.empty()) {
      size_t LinesRun = 0;
      for (const LineCoverage &L : I.Lines) LinesRun += L.Count != 0;
      Out += fmt::format(", {} of {} source lines", LinesRun, I.Lines.size());
    }
    for (const auto &[First, Last] : I.Copies) {
      Out += fmt::format(", with its copy at 0x{:08X}-0x{:08X}", First, Last);
    }
    Out += "\n";
    Out += fmt::format("  {:>5}  {:>9} {:>8}  {:<13} {}\n", "", "run", "calls", "rva+size",
                       "function");
    for (const FunctionCoverage &F : I.Functions) {
      Out += fmt::format("  {:>5}  {:>4}/{:<4} {:>8}  0x{:05X}+{:<5} {}{}\n",
                         F.InstructionsRun ? "run" : "-", F.InstructionsRun, F.Instructions,
                         F.Calls, F.Rva, F.Size, F.Name,
                         F.File.empty() ? "" : fmt::format("  ({}:{})", F.File, F.Line));
    }
  }
  return Out;
}

namespace {

// A name or path as one lcov field: the tracefile is line-based, so a line
// end (or any other control character) in a name from a module's debug
// file would start a record of its own; it is written as '?'.
std::string LcovField(std::string_view Text) {
  std::string Out(Text);
  for (char &C : Out) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = '?';
  }
  return Out;
}

}  // namespace

std::string CoverageLcov(const std::vector<ImageCoverage> &Images) {
  // Grouped by source file across the images (a source built into two
  // modules is one record, its counts added).
  struct Record {
    std::vector<const FunctionCoverage *> Functions;
    std::map<int, LineCoverage> Lines;
  };
  std::map<std::string, Record> Files;
  for (const ImageCoverage &I : Images) {
    if (I.Lines.empty()) continue;
    for (const FunctionCoverage &F : I.Functions) {
      if (!F.File.empty()) Files[F.File].Functions.push_back(&F);
    }
    for (const LineCoverage &L : I.Lines) {
      LineCoverage &Into = Files[L.File].Lines[L.Line];
      if (Into.File.empty()) {
        Into = L;
        continue;
      }
      Into.Count += L.Count;
      Into.Branches.insert(Into.Branches.end(), L.Branches.begin(), L.Branches.end());
    }
  }
  std::string Out;
  for (const auto &[File, R] : Files) {
    Out += "TN:\nSF:" + LcovField(File) + "\n";
    std::set<std::string> Named;
    for (const FunctionCoverage *F : R.Functions) {
      if (Named.insert(F->Name).second)
        Out += fmt::format("FN:{},{}\n", F->Line, LcovField(F->Name));
    }
    std::map<std::string, uint64_t> Calls;
    for (const FunctionCoverage *F : R.Functions) Calls[F->Name] += F->Calls;
    size_t FunctionsHit = 0;
    for (const auto &[Name, N] : Calls) {
      Out += fmt::format("FNDA:{},{}\n", N, LcovField(Name));
      FunctionsHit += N != 0;
    }
    Out += fmt::format("FNF:{}\nFNH:{}\n", Calls.size(), FunctionsHit);
    size_t BranchesFound = 0, BranchesHit = 0;
    for (const auto &[Line, L] : R.Lines) {
      for (size_t B = 0; B < L.Branches.size(); ++B) {
        for (int Side = 0; Side < 2; ++Side) {
          uint64_t N = Side == 0 ? L.Branches[B].first : L.Branches[B].second;
          ++BranchesFound;
          // A branch of a line that never ran is not hit, whatever was
          // counted for it (the record says "-").
          BranchesHit += L.Count != 0 && N != 0;
          // "-": the line never ran, so neither way was open.
          Out += L.Count == 0 ? fmt::format("BRDA:{},{},{},-\n", Line, B, Side)
                              : fmt::format("BRDA:{},{},{},{}\n", Line, B, Side, N);
        }
      }
    }
    Out += fmt::format("BRF:{}\nBRH:{}\n", BranchesFound, BranchesHit);
    size_t LinesHit = 0;
    for (const auto &[Line, L] : R.Lines) {
      Out += fmt::format("DA:{},{}\n", Line, L.Count);
      LinesHit += L.Count != 0;
    }
    Out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", R.Lines.size(), LinesHit);
  }
  return Out;
}

}  // namespace pulsetrail::emu
