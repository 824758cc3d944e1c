// Fuzzes the PE32 reader and what `pack` does with a PE32 it accepts: the
// run-in-place check, the TE build and a rebase; also `inspect` on the file.
#include <cstdint>
#include <vector>

#include "tools/image/pe.h"
#include "tools/image/te.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  fuzz::Accepts([&] {
    const PeImage Pe = ReadPe(Bytes, fuzz::INPUT_NAME);
    CheckRunsInPlace(Pe, Bytes, fuzz::INPUT_NAME);
    TeImage Te = BuildTe(Pe, Bytes, fuzz::INPUT_NAME);
    // The TE just built must read back.
    const TeImage Again = ReadTe(Te.Bytes, fuzz::INPUT_NAME);
    if (Again.Sections.size() != Pe.Sections.size()) fuzz::Broken("TE lost sections", "");
    RebaseTe(Te, 0xFFF80000u, Pe.SectionAlignment ? Pe.SectionAlignment : 1, fuzz::INPUT_NAME);
  });
  fuzz::CheckDescription(Bytes);
  return 0;
}
