// Fuzzes the strict read of a lone volume, the file listing the trail reader uses
// for names, the emulator's image loader and `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/flash.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  fuzz::Accepts([&] {
    const FlashImage I = ReadLoneVolume(Bytes, fuzz::INPUT_NAME);
    const VolumeNode &V = I.Volumes.at(0);
    for (const FileNode &F : V.Files) {
      if (F.Offset + F.Size > V.Offset + V.Length) fuzz::Broken("file outside the volume", "");
    }
  });
  fuzz::CheckFirmwareFile(Bytes);
  return 0;
}
