// Fuzzes the FFS file reader with both erase polarities, the section
// decoders (user-interface name, dependency expression), the file listing
// the trail reader uses for names, the emulator's image loader and
// `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/depex.h"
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
          const DecodedDepex D =
              DecodeDepex(F.Bytes.data() + S.DataOffset, S.DataSize,
                          S.Type == EFI_SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe);
          if (D.Ok()) {
            // What prints must compile back to the same bytes.
            const std::string Text = DepexText(D);
            const DepexKind Kind =
                S.Type == EFI_SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe;
            if (CompileDepex(Text, Kind) !=
                std::vector<uint8_t>(F.Bytes.begin() + S.DataOffset,
                                     F.Bytes.begin() + S.DataOffset + S.DataSize))
              fuzz::Broken("depex text does not compile back to its bytes", Text);
          }
        }
      }
    });
  }
  fuzz::CheckFirmwareFile(Bytes);
  return 0;
}
