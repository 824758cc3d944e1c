#include "tools/image/peim_input.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/pack.h"
#include "tools/image/pe.h"
#include "tools/image/walk.h"

namespace pulsetrail {

namespace {
// Bit in the COFF Characteristics that marks an image whose relocations were removed.
constexpr uint16_t COFF_RELOCS_STRIPPED = 0x0001;

// Puts the TE between the two groups and asks for the same remainder as pack does: the header must
// lie StrippedSize - 40 past an aligned address for the image base to be aligned.
std::vector<FfsSectionInput> Sections(const PeimInput &In, const TeImage &Te) {
  std::vector<FfsSectionInput> S = In.Before;
  FfsSectionInput TeSection{EFI_SECTION_TE, Te.Bytes};
  if (In.SectionAlignment > 4) {
    TeSection.Alignment = In.SectionAlignment;
    TeSection.AlignmentRemainder = (Te.Header.StrippedSize - TE_HEADER_SIZE) % In.SectionAlignment;
  }
  S.push_back(TeSection);
  S.insert(S.end(), In.After.begin(), In.After.end());
  return S;
}

std::vector<uint8_t> Build(const PeimInput &In, const TeImage &Te, bool Polarity,
                           uint32_t *TeOffset) {
  std::vector<uint8_t> F =
      BuildFfsFile(In.Name, In.FileType, In.FileDataAlignment(), Sections(In, Te), Polarity);
  *TeOffset = uint32_t(SectionDataOffset(F, EFI_SECTION_TE, In.Source, Polarity));
  return F;
}

// A TE header has no alignment field, so the alignment has to be worked out from these section
// addresses.
std::vector<uint32_t> Rvas(const TeImage &Te) {
  std::vector<uint32_t> R;
  for (const SectionHeader &S : Te.Sections) R.push_back(S.VirtualAddress);
  return R;
}
}  // namespace

uint32_t PeimInput::FileDataAlignment() const {
  return FfsAlignmentBytes(FfsAlignmentAttribute(SectionAlignment));
}

PeimInput ReadPeimInput(const std::vector<uint8_t> &Bytes, const std::string &Source,
                        std::optional<Guid> Name, std::optional<std::string> UiName,
                        bool AcceptPeiCore) {
  PeimInput In;
  In.Source = Source;
  In.Name = PULSETRAIL_MODULE_GUID;
  In.UiName = DEFAULT_UI_NAME;
  In.Before.push_back({EFI_SECTION_PEI_DEPEX, {DEPEX_TRUE, DEPEX_END}});
  if (LooksLikePe(Bytes)) {
    PeImage Pe = ReadPe(Bytes, Source);
    In.Te = BuildTe(Pe, Bytes, Source);
    In.SectionAlignment = Pe.SectionAlignment;
    In.RelocationsStripped = (Pe.Characteristics & COFF_RELOCS_STRIPPED) != 0 ||
                             Pe.Directory(DIRECTORY_BASE_RELOCATION).Size == 0;
  } else if (LooksLikeTe(Bytes)) {
    In.Te = ReadTe(Bytes, Source);
    In.SectionAlignment = detail::TeSectionAlignment(Rvas(In.Te), 0);
    In.RelocationsStripped = In.Te.Header.BaseRelocation.Size == 0;
  } else if (!LooksLikeFv(Bytes) && LooksLikeFfs(Bytes)) {
    FlashImage Lone = ReadLoneFile(Bytes, Source, true);
    const FileNode &F = *Lone.LoneFile;
    if (F.Type != FV_FILETYPE_PEIM && !(AcceptPeiCore && F.Type == FV_FILETYPE_PEI_CORE)) {
      throw Error(
          fmt::format("{}: not a PEIM: the FFS file is of type {}", Source, FileTypeName(F.Type)));
    }
    In.Name = F.Name;
    In.FileType = F.Type;
    In.Before.clear();
    In.UiName.clear();
    bool SeenTe = false;
    for (size_t K = 0; K < F.Sections.size(); ++K) {
      const SectionNode &S = F.Sections[K];
      std::vector<uint8_t> Data(Bytes.begin() + S.DataOffset,
                                Bytes.begin() + S.DataOffset + S.DataSize);
      if (S.Type == EFI_SECTION_TE) {
        if (SeenTe)
          throw Error(
              fmt::format("{}: not a PEIM that runs in place: more than one TE section", Source));
        SeenTe = true;
        In.Te = ReadTe(Data, fmt::format("{} (TE section at 0x{:X})", Source, S.DataOffset));
        In.SectionAlignment =
            detail::TeSectionAlignment(Rvas(In.Te), FfsAlignmentBytes(F.Attributes));
        In.RelocationsStripped = In.Te.Header.BaseRelocation.Size == 0;
        continue;
      }
      // A raw section right in front of the TE is the padding that aligned
      // it; it is made anew for the new place.
      if (S.Type == EFI_SECTION_RAW && K + 1 < F.Sections.size() &&
          F.Sections[K + 1].Type == EFI_SECTION_TE)
        continue;
      if (S.Type == EFI_SECTION_USER_INTERFACE) {
        In.UiName = S.UiName;
        continue;
      }
      (SeenTe ? In.After : In.Before).push_back({S.Type, Data});
    }
    if (!SeenTe) {
      throw Error(
          fmt::format("{}: not a PEIM that runs in place: the FFS file has no TE section", Source));
    }
  } else {
    throw Error(fmt::format(
        "{}: not a PEIM: expected a PE32 (\"MZ\"), a TE image (\"VZ\") or an FFS file of type "
        "PEIM",
        Source));
  }
  if (Name) In.Name = *Name;
  if (UiName) In.UiName = *UiName;
  for (char C : In.UiName) {
    if (C < 0x20 || C > 0x7E)
      throw Error(fmt::format("user-interface name \"{}\": use printable ASCII", In.UiName));
  }
  if (!In.UiName.empty()) In.After.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Name(In.UiName)});
  return In;
}

// Rebasing patches words without changing lengths, so the TE as given is enough to measure the
// file.
uint64_t PeimFileSize(const PeimInput &In) {
  uint32_t TeOffset = 0;
  return Build(In, In.Te, true, &TeOffset).size();
}

PlacedPeim BuildPeimAt(const PeimInput &In, uint64_t FileAddress, bool Polarity) {
  PlacedPeim P;
  Build(In, In.Te, Polarity, &P.TeOffset);
  P.HeaderAddress = FileAddress + P.TeOffset;
  TeImage Te = In.Te;
  // An image whose header already lands at its own address needs no patching, so even one without
  // relocations is accepted there.
  if (P.HeaderAddress != Te.HeaderAddress()) {
    if (In.RelocationsStripped) {
      throw Error(fmt::format(
          "{}: its relocations were stripped, so it cannot be rebased for 0x{:X} where it would "
          "land; it runs only with its TE header at 0x{:X}",
          In.Source, P.HeaderAddress, Te.HeaderAddress()));
    }
    RebaseTe(Te, P.HeaderAddress, In.SectionAlignment, In.Source);
  }
  uint32_t Check = 0;
  P.File = Build(In, Te, Polarity, &Check);
  // The entry point counts from the image base, not from the TE header: base 0xFFF01000 and RVA
  // 0x340 give 0xFFF01340.
  P.EntryAddress = Te.Header.ImageBase + Te.Header.AddressOfEntryPoint;
  return P;
}

}  // namespace pulsetrail
