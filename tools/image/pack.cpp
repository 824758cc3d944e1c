#include "tools/image/pack.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"

namespace pulsetrail {

namespace {
std::vector<uint8_t> BuildModuleFile(const TeImage &Te, uint32_t SectionAlignment,
                                     uint32_t FfsAlignment, const std::string &UiName,
                                     const Guid &FileName, const std::vector<uint8_t> &Depex,
                                     uint32_t *TeOffset) {
  std::vector<FfsSectionInput> Sections;
  Sections.push_back({EFI_SECTION_PEI_DEPEX, Depex});
  FfsSectionInput TeSection{EFI_SECTION_TE, Te.Bytes};
  // The file data lands on a multiple of FfsAlignment (a multiple of the
  // section alignment); the TE header then has to sit StrippedSize - 40
  // bytes past a multiple of the section alignment for the image base to
  // keep it.
  if (SectionAlignment > 4) {
    TeSection.Alignment = SectionAlignment;
    TeSection.AlignmentRemainder = (Te.Header.StrippedSize - TE_HEADER_SIZE) % SectionAlignment;
  }
  Sections.push_back(TeSection);
  Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Name(UiName)});
  std::vector<uint8_t> Ffs = BuildFfsFile(FileName, FV_FILETYPE_PEIM, FfsAlignment, Sections, true);
  *TeOffset = uint32_t(SectionDataOffset(Ffs, EFI_SECTION_TE, "packed FFS file"));
  return Ffs;
}
}  // namespace

PackResult Pack(const std::vector<uint8_t> &PeBytes, const std::string &Name,
                std::optional<uint64_t> RequestedAddress, const std::string &UiName,
                bool WithVolume, const Guid &FileName, const std::vector<uint8_t> &Depex) {
  for (char C : UiName) {
    if (C < 0x20 || C > 0x7E)
      throw Error(fmt::format("--name \"{}\": use printable ASCII characters", UiName));
  }
  if (UiName.empty()) throw Error("--name: the user-interface name is empty");
  PackResult R;
  R.Pe = ReadPe(PeBytes, Name);
  R.Te = BuildTe(R.Pe, PeBytes, Name);
  R.OldImageBase = R.Te.Header.ImageBase;
  for (const SectionHeader &S : R.Pe.Sections) {
    if (S.Writable()) {
      R.Warnings.push_back(fmt::format(
          "section {} is writable, but the image runs from flash, where writes do not stick",
          S.Name));
    }
  }
  uint32_t Alignment = R.Pe.SectionAlignment;
  R.FfsDataAlignment = FfsAlignmentBytes(FfsAlignmentAttribute(Alignment));

  // The layout does not depend on the base: find where the TE header sits in
  // the file, check the address against it, then rebase and build for real.
  uint32_t TeOffset = 0;
  std::vector<uint8_t> Draft =
      BuildModuleFile(R.Te, Alignment, R.FfsDataAlignment, UiName, FileName, Depex, &TeOffset);
  uint64_t HeaderAddress;
  if (RequestedAddress) {
    HeaderAddress = *RequestedAddress;
  } else {
    std::vector<uint64_t> Offsets;
    BuildFirmwareVolume({Draft}, &Offsets);
    HeaderAddress = DEFAULT_VOLUME_ADDRESS + Offsets.at(0) + TeOffset;
  }
  R.HeaderAddress = HeaderAddress;
  if (HeaderAddress < TeOffset) {
    throw Error(
        fmt::format("--base 0x{:X}: the FFS file would start below address 0", HeaderAddress));
  }
  uint64_t DataAddress = HeaderAddress - TeOffset + FFS_HEADER_SIZE;
  if (DataAddress % R.FfsDataAlignment != 0) {
    uint64_t Past = (TeOffset - FFS_HEADER_SIZE) % R.FfsDataAlignment;
    throw Error(fmt::format(
        "--base 0x{:X} breaks the alignment: the image's sections are aligned to 0x{:X}, so the "
        "TE header must sit 0x{:X} bytes past a multiple of 0x{:X} (e.g. 0x{:X})",
        HeaderAddress, Alignment, Past, R.FfsDataAlignment,
        HeaderAddress / R.FfsDataAlignment * R.FfsDataAlignment + Past));
  }
  RebaseTe(R.Te, HeaderAddress, Alignment, Name);
  R.Ffs = BuildModuleFile(R.Te, Alignment, R.FfsDataAlignment, UiName, FileName, Depex,
                          &R.TeOffsetInFfs);
  R.FfsAddress = HeaderAddress - R.TeOffsetInFfs;

  if (WithVolume) {
    std::vector<uint64_t> Offsets;
    R.Fv = BuildFirmwareVolume({R.Ffs}, &Offsets);
    R.FfsOffsetInFv = Offsets.at(0);
    if (R.FfsAddress < R.FfsOffsetInFv ||
        R.FfsAddress - R.FfsOffsetInFv + R.Fv.size() > 0x100000000ull) {
      throw Error(fmt::format(
          "--base 0x{:X}: the volume (0x{:X} bytes, the file at offset 0x{:X}) would not fit in "
          "the 32-bit address space",
          HeaderAddress, R.Fv.size(), R.FfsOffsetInFv));
    }
    R.FvAddress = R.FfsAddress - R.FfsOffsetInFv;
  }
  return R;
}

}  // namespace pulsetrail
