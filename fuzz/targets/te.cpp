// Fuzzes the TE reader, rebasing (as `pack --base` does) and `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/te.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  fuzz::Accepts([&] {
    TeImage Te = ReadTe(Bytes, fuzz::INPUT_NAME);
    (void)Te.ImageSpan();
    // A base picked by the input's last bytes, at several alignments.
    uint32_t Base = 0xFFF00000u;
    for (size_t I = 0; I < 4 && I < Size; ++I) Base ^= uint32_t(Data[Size - 1 - I]) << (8 * I);
    for (uint32_t Alignment : {1u, 16u, 4096u}) {
      fuzz::Accepts([&] { RebaseTe(Te, Base & ~(Alignment - 1), Alignment, fuzz::INPUT_NAME); });
    }
  });
  fuzz::CheckDescription(Bytes);
  return 0;
}
