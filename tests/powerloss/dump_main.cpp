// Writes what every power cut leaves, for the trail reader to decode
// natively: DIR/<scenario>-cut<N>-after.bin (the bank as the cut left it),
// DIR/<scenario>-cut<N>-next.bin (after the next boot's PEI-core entry),
// both 256-byte dumps, and DIR/manifest.tsv saying what each one holds.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/powerloss/scenarios.h"

using namespace powerloss;

namespace {

void Save(const std::string &Path, const Bank &B) {
  std::ofstream(Path, std::ios::binary).write((const char *)B.data(), (std::streamsize)B.size());
}

std::string Join(const std::vector<std::string> &V) {
  std::string Out;
  for (const std::string &S : V) Out += (Out.empty() ? "" : ";") + S;
  return Out.empty() ? "-" : Out;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string Dir = argv[1];
  std::ofstream Manifest(Dir + "/manifest.tsv");
  for (const Record &R : Records())
    Manifest << "record\t" << R.Label << "\t" << (R.Guid.empty() ? "-" : R.Guid) << "\n";
  for (const Scenario &S : Scenarios()) {
    const std::vector<Write> Writes = UpdateWrites(S);
    Manifest << "scenario\t" << S.Name << "\t" << S.Summary << "\t" << Writes.size() << "\n";
    for (uint32_t Cut = 0; Cut <= Writes.size(); ++Cut) {
      const CutOutcome O = RunCut(S, Cut);
      const std::string Stem = S.Name + "-cut" + std::to_string(Cut);
      Save(Dir + "/" + Stem + "-after.bin", O.AfterCut);
      Save(Dir + "/" + Stem + "-next.bin", O.AfterNext);
      std::vector<std::string> AfterCut;
      for (uint32_t Slot = 0; Slot < 4; ++Slot)
        AfterCut.push_back(Classify(powerloss::Slot(O.AfterCut, Slot), S));
      Manifest << "cut\t" << S.Name << "\t" << Cut << "\t"
               << (Cut ? DescribeWrite(Writes[Cut - 1]) : "none") << "\t" << Stem << "-next.bin\t"
               << Join(ArchivedClasses(O.AfterNext, S)) << "\t" << Join(AfterCut) << "\t"
               << unsigned(O.AfterCut[0x99]) << "\n";
    }
  }
  return Manifest ? 0 : 1;
}
