// Fuzzes the coverage writers: images and functions with names of any
// bytes (a UI name, a path, a map's symbols) and any counts. The lcov
// tracefile must stay one record per image of the lines lcov knows, every
// function named the same in its FN and FNDA lines, FNF and FNH agreeing
// with them; the text summary must render.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/targets/parser_check.h"
#include "tools/emulate/coverage.h"

namespace {

using namespace pulsetrail::emu;

struct Reader {
  const uint8_t *P, *End;
  bool Empty() const { return P == End; }
  uint8_t Byte() { return P < End ? *P++ : 0; }
  uint64_t Number(int Bytes) {
    uint64_t V = 0;
    for (int I = 0; I < Bytes; ++I) V = V << 8 | Byte();
    return V;
  }
  std::string Text() {
    size_t N = Byte() % 24;
    std::string S;
    while (N-- && P < End) S += char(*P++);
    return S;
  }
};

bool StartsWith(const std::string &S, const char *Prefix) { return S.rfind(Prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Reader R{Data, Data + Size};
  std::vector<ImageCoverage> Images;
  while (!R.Empty() && Images.size() < 8) {
    ImageCoverage I;
    I.Image = R.Text();
    const size_t Functions = R.Byte() % 16;
    for (size_t F = 0; F < Functions && !R.Empty(); ++F) {
      FunctionCoverage C;
      C.Name = R.Text();
      C.Rva = uint32_t(R.Number(2));
      C.Size = uint32_t(R.Number(1));
      C.Entries = R.Number(R.Byte() % 9);
      C.Instructions = uint32_t(R.Number(1));
      C.InstructionsRun = uint32_t(std::min<uint64_t>(R.Number(1), C.Instructions));
      I.Functions.push_back(C);
    }
    Images.push_back(I);
  }
  (void)CoverageText(Images);
  std::istringstream Lcov(CoverageLcov(Images));
  std::string Line;
  size_t Image = 0, Fn = 0, Fnda = 0, Hit = 0;
  std::vector<std::string> Names;
  bool InRecord = false;
  while (std::getline(Lcov, Line)) {
    if (Line == "TN:") {
      if (InRecord) fuzz::Broken("a record not ended", "");
      InRecord = true;
      Fn = Fnda = Hit = 0;
      Names.clear();
    } else if (!InRecord) {
      fuzz::Broken("a line outside a record", Line);
    } else if (StartsWith(Line, "SF:")) {
      if (Image >= Images.size()) fuzz::Broken("more records than images", "");
    } else if (StartsWith(Line, "FN:")) {
      size_t Comma = Line.find(',');
      if (Comma == std::string::npos || Line.substr(3, Comma - 3) != std::to_string(Fn + 1)) {
        fuzz::Broken("an FN line out of order", Line);
      }
      Names.push_back(Line.substr(Comma + 1));
      ++Fn;
    } else if (StartsWith(Line, "FNDA:")) {
      size_t Comma = Line.find(',');
      if (Comma == std::string::npos || Fnda >= Names.size() ||
          Line.substr(Comma + 1) != Names[Fnda]) {
        fuzz::Broken("an FNDA line naming no function of the record", Line);
      }
      Hit += Line.substr(5, Comma - 5) != "0";
      ++Fnda;
    } else if (StartsWith(Line, "FNF:")) {
      if (Line != "FNF:" + std::to_string(Fn)) fuzz::Broken("FNF is not the functions", Line);
    } else if (StartsWith(Line, "FNH:")) {
      if (Line != "FNH:" + std::to_string(Hit)) fuzz::Broken("FNH is not the functions hit", Line);
    } else if (Line == "end_of_record") {
      if (Fn != Images[Image].Functions.size() || Fnda != Fn) {
        fuzz::Broken("a record with other functions than its image", "");
      }
      InRecord = false;
      ++Image;
    } else {
      fuzz::Broken("a line lcov does not know", Line);
    }
  }
  if (InRecord || Image != Images.size()) fuzz::Broken("records and images differ", "");
  return 0;
}
