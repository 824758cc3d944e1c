// Fuzzes the firmware-volume reader, the file listing the trail reader uses
// for names, the emulator's image loader and `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/fv.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  fuzz::Accepts([&] {
    const FirmwareVolume V = ReadFirmwareVolume(Bytes, fuzz::INPUT_NAME);
    if (V.Files.size() != V.FileOffsets.size()) fuzz::Broken("file offsets out of step", "");
    for (size_t I = 0; I < V.Files.size(); ++I) {
      if (V.FileOffsets[I] + V.Files[I].Size > Bytes.size())
        fuzz::Broken("file outside the volume", "");
    }
  });
  fuzz::CheckFirmwareFile(Bytes);
  return 0;
}
