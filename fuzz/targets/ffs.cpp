// Fuzzes the FFS file reader with both erase polarities, the section
// decoders (user-interface name, dependency expression), the file listing
// the trail reader uses for names, the emulator's image loader and
// `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/ffs.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  for (bool Polarity : {false, true}) {
    fuzz::Accepts([&] {
      const FfsFile F = ReadFfsFile(Bytes, 0, fuzz::INPUT_NAME, Polarity);
      if (F.Size > Bytes.size()) fuzz::Broken("file larger than the input", "");
      for (const FfsSectionInfo &S : F.Sections) {
        if (uint64_t(S.Offset) + S.Size > F.Size) fuzz::Broken("section outside the file", "");
        if (S.Type == EFI_SECTION_USER_INTERFACE) {
          fuzz::Accepts([&] { (void)DecodeUiName(F.Bytes, S, fuzz::INPUT_NAME); });
        }
        if (S.Type == EFI_SECTION_PEI_DEPEX || S.Type == EFI_SECTION_DXE_DEPEX) {
          fuzz::Accepts([&] { (void)DecodeDepex(F.Bytes, S, fuzz::INPUT_NAME); });
        }
      }
    });
  }
  fuzz::CheckFirmwareFile(Bytes);
  return 0;
}
