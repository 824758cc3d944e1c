// Fuzzes the coverage writers: the input is read as coverage records of a
// few images (names, source files, functions, lines with their counts and
// branches), and the lcov tracefile written of them must be well formed
// (every line one of the record kinds, TN/SF ... end_of_record in order)
// and its summaries must agree with its own lines: FNF/FNH with the FNDA
// lines, BRF/BRH with the BRDA lines, LF/LH with the DA lines. Each source
// file is one record, holding each of its distinct lines once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/emulate/coverage.h"

namespace {

using pulsetrail::emu::FunctionCoverage;
using pulsetrail::emu::ImageCoverage;
using pulsetrail::emu::LineCoverage;

[[noreturn]] void Broken(const char *What, const std::string &Detail) {
  std::fprintf(stderr, "lcov property broken: %s: %s\n", What, Detail.c_str());
  std::abort();
}

// The input, byte by byte; zeros once it runs out.
struct Input {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  // A count: small mostly, at times as large as counts get.
  uint64_t Count() {
    uint8_t B = Byte();
    if (B < 0xF0) return B;
    uint64_t V = 0;
    for (int I = 0; I < 8; ++I) V = V << 8 | Byte();
    return V;
  }
  // A name of up to 7 characters: commas, spaces, colons and a line end
  // included, as C++ names and the paths of debug files may have them (the
  // tracefile shows the line end as '?', which this alphabet lacks).
  std::string Name() {
    static const char Alphabet[] = "abcmain_/.:, ()<>-ABZ09\n";
    std::string S;
    for (uint8_t N = Byte() % 8; N > 0; --N) S += Alphabet[Byte() % (sizeof Alphabet - 1)];
    return S;
  }
};

uint64_t Number(const std::string &Line, const std::string &Text) {
  if (Text.empty() || Text.find_first_not_of("0123456789") != std::string::npos)
    Broken("not a number", Line);
  return std::strtoull(Text.c_str(), nullptr, 10);
}

struct Record {
  std::string File;
  std::set<std::string> FnNames, FndaNames;
  uint64_t FnHit = 0, Brda = 0, BrHit = 0, Da = 0, DaHit = 0;
  std::set<uint64_t> DaLines;
  bool HaveFnf = false, HaveBrf = false, HaveLf = false;
};

// Checks Out, and returns the number of distinct lines of each source file.
std::map<std::string, uint64_t> CheckTracefile(const std::string &Out) {
  std::map<std::string, uint64_t> LinesOf;
  if (!Out.empty() && Out.back() != '\n') Broken("last line without its end", Out);
  bool InRecord = false, NeedSf = false;
  Record R;
  size_t Start = 0;
  while (Start < Out.size()) {
    size_t End = Out.find('\n', Start);
    const std::string Line = Out.substr(Start, End - Start);
    Start = End + 1;
    if (Line == "TN:") {
      if (InRecord) Broken("TN inside a record", Line);
      InRecord = NeedSf = true;
      R = Record{};
      continue;
    }
    if (!InRecord) Broken("a line outside a record", Line);
    if (NeedSf) {
      if (Line.rfind("SF:", 0) != 0) Broken("TN not followed by SF", Line);
      R.File = Line.substr(3);
      if (LinesOf.count(R.File)) Broken("a source file in two records", R.File);
      NeedSf = false;
      continue;
    }
    if (Line == "end_of_record") {
      if (!R.HaveFnf || !R.HaveBrf || !R.HaveLf) Broken("a record without its summaries", R.File);
      if (R.FnNames != R.FndaNames) Broken("FN and FNDA name different functions", R.File);
      LinesOf[R.File] = R.Da;
      InRecord = false;
      continue;
    }
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) Broken("no record kind", Line);
    const std::string Kind = Line.substr(0, Colon), Rest = Line.substr(Colon + 1);
    const size_t Comma = Rest.find(',');
    auto Field = [&](size_t I) {
      // The I-th comma-separated field (the last takes the rest).
      size_t From = 0;
      for (size_t K = 0; K < I; ++K) {
        From = Rest.find(',', From);
        if (From == std::string::npos) Broken("too few fields", Line);
        ++From;
      }
      return Rest.substr(From, Rest.find(',', From) - From);
    };
    if (Kind == "FN") {
      if (Comma == std::string::npos) Broken("FN without a name", Line);
      Number(Line, Rest.substr(0, Comma));
      if (!R.FnNames.insert(Rest.substr(Comma + 1)).second) Broken("FN twice", Line);
    } else if (Kind == "FNDA") {
      if (Comma == std::string::npos) Broken("FNDA without a name", Line);
      uint64_t N = Number(Line, Rest.substr(0, Comma));
      if (!R.FndaNames.insert(Rest.substr(Comma + 1)).second) Broken("FNDA twice", Line);
      R.FnHit += N != 0;
    } else if (Kind == "FNF" || Kind == "FNH") {
      uint64_t N = Number(Line, Rest);
      if (N != (Kind == "FNF" ? R.FndaNames.size() : R.FnHit))
        Broken("FNF/FNH disagree with the FNDA lines", Line);
      R.HaveFnf = true;
    } else if (Kind == "BRDA") {
      Number(Line, Field(0));
      Number(Line, Field(1));
      Number(Line, Field(2));
      const std::string Taken = Field(3);
      ++R.Brda;
      if (Taken != "-") R.BrHit += Number(Line, Taken) != 0;
    } else if (Kind == "BRF" || Kind == "BRH") {
      if (Number(Line, Rest) != (Kind == "BRF" ? R.Brda : R.BrHit))
        Broken("BRF/BRH disagree with the BRDA lines", Line);
      R.HaveBrf = true;
    } else if (Kind == "DA") {
      if (!R.DaLines.insert(Number(Line, Field(0))).second) Broken("DA twice for a line", Line);
      ++R.Da;
      R.DaHit += Number(Line, Field(1)) != 0;
    } else if (Kind == "LF" || Kind == "LH") {
      if (Number(Line, Rest) != (Kind == "LF" ? R.Da : R.DaHit))
        Broken("LF/LH disagree with the DA lines", Line);
      R.HaveLf = true;
    } else {
      Broken("not an lcov record kind", Line);
    }
  }
  if (InRecord) Broken("a record without end_of_record", Out);
  return LinesOf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In{Data, Size};
  std::vector<ImageCoverage> Images(In.Byte() % 4);
  // The source files a few images share, so that records merge.
  std::vector<std::string> Files;
  for (uint8_t N = 1 + In.Byte() % 3; N > 0; --N) Files.push_back(In.Name());
  auto FileOf = [&] { return Files[In.Byte() % Files.size()]; };
  for (ImageCoverage &I : Images) {
    I.Image = In.Name();
    I.Functions.resize(In.Byte() % 5);
    for (FunctionCoverage &F : I.Functions) {
      F.Name = In.Name();
      uint8_t How = In.Byte();
      F.File = How & 1 ? "" : FileOf();
      F.Line = How >> 1;
      F.Rva = In.Byte() << 4;
      F.Size = In.Byte();
      F.Calls = In.Count();
      F.Instructions = In.Byte();
      F.InstructionsRun = In.Byte() % (F.Instructions + 1);
    }
    I.Lines.resize(In.Byte() % 9);
    for (LineCoverage &L : I.Lines) {
      L.File = FileOf();
      L.Line = 1 + In.Byte() % 32;
      L.Count = In.Count();
      L.Branches.resize(In.Byte() % 4);
      for (auto &[Taken, NotTaken] : L.Branches) {
        Taken = In.Count();
        NotTaken = In.Count();
      }
    }
  }

  // The text report takes the same records without failing.
  (void)pulsetrail::emu::CoverageText(Images);

  const std::map<std::string, uint64_t> LinesOf =
      CheckTracefile(pulsetrail::emu::CoverageLcov(Images));
  // Each source file with lines is one record holding each distinct line.
  std::map<std::string, std::set<int>> Expected;
  for (const ImageCoverage &I : Images) {
    for (const LineCoverage &L : I.Lines) {
      std::string Shown = L.File;
      std::replace(Shown.begin(), Shown.end(), '\n', '?');
      Expected[Shown].insert(L.Line);
    }
  }
  for (const auto &[File, Lines] : Expected) {
    auto It = LinesOf.find(File);
    if (It == LinesOf.end()) Broken("a source file with lines has no record", File);
    if (It->second != Lines.size()) Broken("a record's DA lines are not its distinct lines", File);
  }
  return 0;
}
