// Fuzzes the strict read of a lone FFS file with both erase polarities (its
// sections decoded by the walk), the file listing
// the trail reader uses for names, the emulator's image loader and
// `inspect`.
#include <cstdint>
#include <vector>

#include "tools/image/depex.h"
#include "tools/image/flash.h"
#include "fuzz/targets/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  using namespace pulsetrail;
  for (bool Polarity : {false, true}) {
    fuzz::Accepts([&] {
      const FlashImage I = ReadLoneFile(Bytes, fuzz::INPUT_NAME, Polarity);
      const FileNode &F = *I.LoneFile;
      if (F.Size > Bytes.size()) fuzz::Broken("file larger than the input", "");
      ForEachSection(F.Sections, [&](const SectionNode &S) {
        const std::vector<uint8_t> &Space = I.SpaceBytes(S.Space);
        if (S.Offset + S.Size > Space.size()) fuzz::Broken("section outside its bytes", "");
        if (S.Type == EFI_SECTION_PEI_DEPEX || S.Type == EFI_SECTION_DXE_DEPEX) {
          const DepexKind Kind = S.Type == EFI_SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe;
          const std::vector<uint8_t> Code(Space.begin() + S.DataOffset,
                                          Space.begin() + S.DataOffset + S.DataSize);
          const DecodedDepex D = DecodeDepex(Code, Kind);
          // What prints must compile back to the same bytes.
          if (D.Ok() && CompileDepex(DepexText(D), Kind) != Code)
            fuzz::Broken("depex text does not compile back to its bytes", DepexText(D));
        }
      });
    });
  }
  fuzz::CheckFirmwareFile(Bytes);
  return 0;
}
