#include "tools/image/load.h"

#include <filesystem>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"
#include "tools/image/te.h"

namespace pulsetrail {

uint32_t RunnableImage::SymbolRva(const std::string &Name) const {
  auto It = Symbols.find(Name);
  if (It == Symbols.end()) {
    throw Error(fmt::format("{}: no symbol {} (map file: {})", Source, Name, MapPath.empty() ? "none found" : MapPath));
  }
  return It->second;
}

namespace {
// The TE section of an FFS file, as a TE image; nullopt when it has none.
std::optional<std::vector<uint8_t>> TeSectionOf(const FfsFile &F) {
  for (const FfsSectionInfo &S : F.Sections) {
    if (S.Type == EFI_SECTION_TE) {
      return std::vector<uint8_t>(F.Bytes.begin() + S.DataOffset, F.Bytes.begin() + S.DataOffset + S.DataSize);
    }
  }
  return std::nullopt;
}

// A deleted or not yet valid file is never run: a volume's first valid file
// with a TE section is, and a lone file in such a state is refused.
std::vector<uint8_t> FindTe(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  if (LooksLikeTe(Bytes)) return Bytes;
  if (LooksLikeFv(Bytes)) {
    FirmwareVolume Fv = ReadFirmwareVolume(Bytes, Name);
    std::string Skipped;
    for (size_t I = 0; I < Fv.Files.size(); ++I) {
      const FfsFile &F = Fv.Files[I];
      auto Te = TeSectionOf(F);
      if (!Te) continue;
      if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
        Skipped += fmt::format("; the file at 0x{:X} has one, but {}", Fv.FileOffsets[I], Problem);
        continue;
      }
      return *Te;
    }
    throw FileError(Name, Fv.FilesOffset, "volume: no valid file with a TE section" + Skipped);
  }
  if (LooksLikeFfs(Bytes)) {
    FfsFile F = ReadFfsFile(Bytes, 0, Name, true);
    if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
      throw FileError(Name, 23, fmt::format("FFS file State 0x{:02X}: {}, so it is not run", F.State, Problem));
    }
    if (auto Te = TeSectionOf(F)) return *Te;
    throw FileError(Name, FFS_HEADER_SIZE, "FFS file: no TE section");
  }
  throw FileError(Name, 0, "expected a TE image (\"VZ\"), a volume (\"_FVH\" at 0x28) or an FFS file (its header "
                           "check or size holding)");
}
}  // namespace

RunnableImage LoadRunnableImage(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  TeImage Te = ReadTe(FindTe(Bytes, Name), Name);
  RunnableImage R;
  R.Source = Name;
  R.HeaderAddress = Te.HeaderAddress();
  R.ImageBase = Te.Header.ImageBase;
  R.StrippedSize = Te.Header.StrippedSize;
  R.EntryRva = Te.Header.AddressOfEntryPoint;
  R.ImageSpan = Te.ImageSpan();
  for (const SectionHeader &S : Te.Sections) {
    R.Sections.push_back({S.Name, S.VirtualAddress, S.VirtualSize, S.SizeOfRawData, S.Characteristics, S.Executable(),
                          S.Writable()});
  }
  R.TeBytes = std::move(Te.Bytes);
  if (!Name.empty()) {
    std::string Map = MapPathFor(Name);
    std::error_code Ec;
    if (std::filesystem::is_regular_file(Map, Ec)) {
      std::vector<uint8_t> Text = ReadFile(Map, MAP_INPUT);
      R.Symbols = ReadMapFile(std::string(Text.begin(), Text.end()), Map);
      R.MapPath = Map;
    }
  }
  return R;
}

RunnableImage LoadRunnableImage(const std::string &Path) { return LoadRunnableImage(ReadFile(Path, IMAGE_INPUT), Path); }

std::vector<FirmwareFileEntry> ListFirmwareFiles(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  std::vector<FfsFile> Files;
  std::vector<uint64_t> Offsets;
  if (LooksLikeFv(Bytes)) {
    FirmwareVolume Fv = ReadFirmwareVolume(Bytes, Name);
    Files = std::move(Fv.Files);
    Offsets = Fv.FileOffsets;
  } else {
    // A lone file: its state byte is read as stored for erase polarity 1,
    // which is how pack writes it; the listing does not depend on it.
    Files.push_back(ReadFfsFile(Bytes, 0, Name, true));
    Offsets.push_back(0);
  }
  std::vector<FirmwareFileEntry> Out;
  for (size_t I = 0; I < Files.size(); ++I) {
    const FfsFile &F = Files[I];
    FirmwareFileEntry E;
    E.NameBytes = F.Name.Bytes;
    E.NameText = GuidText(F.Name);
    E.Type = F.Type;
    E.Offset = Offsets[I];
    E.Size = F.Size;
    for (const FfsSectionInfo &S : F.Sections) {
      if (S.Type == EFI_SECTION_USER_INTERFACE) {
        E.UiName = DecodeUiName(F.Bytes, S, Name, F.Offset);
        break;
      }
    }
    Out.push_back(std::move(E));
  }
  return Out;
}

}  // namespace pulsetrail
