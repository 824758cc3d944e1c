#include "tools/image/load.h"

#include <filesystem>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/image/fv.h"
#include "tools/image/te.h"

namespace pulsetrail {

uint32_t RunnableImage::SymbolRva(const std::string &Name) const {
  auto It = Symbols.find(Name);
  if (It == Symbols.end()) {
    throw Error(fmt::format("{}: no symbol {} (map file: {})", Source, Name,
                            MapPath.empty() ? "none found" : MapPath));
  }
  return It->second;
}

namespace {
// The TE section of an FFS file, as a TE image; nullopt when it has none.
std::optional<std::vector<uint8_t>> TeSectionOf(const FfsFile &F) {
  for (const FfsSectionInfo &S : F.Sections) {
    if (S.Type == EFI_SECTION_TE) {
      return std::vector<uint8_t>(F.Bytes.begin() + S.DataOffset,
                                  F.Bytes.begin() + S.DataOffset + S.DataSize);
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
      throw FileError(
          Name, 23, fmt::format("FFS file State 0x{:02X}: {}, so it is not run", F.State, Problem));
    }
    if (auto Te = TeSectionOf(F)) return *Te;
    throw FileError(Name, FFS_HEADER_SIZE, "FFS file: no TE section");
  }
  throw FileError(
      Name, 0,
      "expected a TE image (\"VZ\"), a volume (\"_FVH\" at 0x28) or an FFS file (its header "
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
    R.Sections.push_back({S.Name, S.VirtualAddress, S.VirtualSize, S.SizeOfRawData,
                          S.Characteristics, S.Executable(), S.Writable()});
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

RunnableImage LoadRunnableImage(const std::string &Path) {
  return LoadRunnableImage(ReadFile(Path, IMAGE_INPUT), Path);
}

namespace {
FirmwareFileEntry EntryOf(const FfsFile &F, uint64_t Offset, const std::string &Name) {
  FirmwareFileEntry E;
  E.NameBytes = F.Name.Bytes;
  E.NameText = GuidText(F.Name);
  E.Type = F.Type;
  E.Offset = Offset;
  E.Size = F.Size;
  for (const FfsSectionInfo &S : F.Sections) {
    if (S.Type == EFI_SECTION_USER_INTERFACE) {
      E.UiName = DecodeUiName(F.Bytes, S, Name, F.Offset);
      break;
    }
  }
  return E;
}

// Every file of every volume of a flash image, nested ones included.
std::vector<FirmwareFileEntry> FlashFiles(const FlashImage &Flash) {
  std::vector<FirmwareFileEntry> Out;
  ForEachFile(Flash.Volumes, [&](const FileNode &F, const VolumeNode &) {
    FirmwareFileEntry E;
    E.NameBytes = F.Name.Bytes;
    E.NameText = GuidText(F.Name);
    E.UiName = F.UiName;
    E.Type = F.Type;
    E.Offset = F.Offset;
    E.Size = uint32_t(F.Size);
    Out.push_back(std::move(E));
  });
  return Out;
}
}  // namespace

std::vector<FirmwareFileEntry> ListFirmwareFiles(const std::vector<uint8_t> &Bytes,
                                                 const std::string &Name) {
  if (LooksLikeFv(Bytes)) {
    // A volume at the start is read strictly first: a damaged one is refused
    // as before. The listing then covers whatever follows it and every
    // nested volume.
    ReadFirmwareVolume(Bytes, Name);
    return FlashFiles(ReadFlashImage(Bytes, Name));
  }
  if (LooksLikeFfs(Bytes)) {
    // A lone file: its state byte is read as stored for erase polarity 1,
    // which is how pack writes it; the listing does not depend on it.
    try {
      FfsFile F = ReadFfsFile(Bytes, 0, Name, true);
      return {EntryOf(F, 0, Name)};
    } catch (const Error &) {
      // A flash image may start with bytes that pass for a file header.
      FlashImage Flash = ReadFlashImage(Bytes, Name);
      if (Flash.Volumes.empty()) throw;
      return FlashFiles(Flash);
    }
  }
  FlashImage Flash = ReadFlashImage(Bytes, Name);
  if (Flash.Volumes.empty()) {
    throw FileError(
        Name, 0,
        "no firmware volume found (a \"_FVH\" header on an 8-byte step) and not an FFS file");
  }
  return FlashFiles(Flash);
}

FlashRunnable LoadRunnableFromFlash(const FlashImage &Flash, const std::string &File,
                                    const std::string &MapPath) {
  const FileNode *Chosen = nullptr;
  if (File.empty()) {
    // pulsetrail's own file, else the first valid file with a TE image; a
    // deleted or not yet valid file is never run.
    std::vector<FoundFile> Own = FindFiles(Flash, GuidText(PULSETRAIL_MODULE_GUID));
    std::string Skipped;
    if (!Own.empty()) Chosen = Own.front().File;
    ForEachFile(Flash.Volumes, [&](const FileNode &F, const VolumeNode &) {
      if (Chosen != nullptr) return;
      bool HasTe = false;
      ForEachSection(F.Sections, [&](const SectionNode &S) { HasTe |= S.Type == EFI_SECTION_TE; });
      if (!HasTe) return;
      if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
        Skipped += fmt::format("; the file at 0x{:X} has one, but {}", F.Offset, Problem);
        return;
      }
      Chosen = &F;
    });
    if (Chosen == nullptr)
      throw Error(fmt::format("{}: no valid file with a TE section{}", Flash.Name, Skipped));
  } else {
    Chosen = FindOneFile(Flash, File).File;
  }
  const FileNode &F = *Chosen;
  std::string Label = fmt::format("{}: file {}{} at offset 0x{:X}", Flash.Name, GuidText(F.Name),
                                  F.UiName.empty() ? "" : " (" + F.UiName + ")", F.Offset);
  const SectionNode *Te = nullptr;
  ForEachSection(F.Sections, [&](const SectionNode &S) {
    if (Te == nullptr && S.Type == EFI_SECTION_TE) Te = &S;
  });
  if (Te == nullptr) throw Error(fmt::format("{}: no TE section to run", Label));
  if (Te->Space != IMAGE_SPACE) {
    throw Error(fmt::format(
        "{}: the TE image lies in decompressed data; it does not run in place from flash", Label));
  }
  const std::vector<uint8_t> &B = Flash.Bytes;
  std::vector<uint8_t> TeBytes(B.begin() + Te->DataOffset,
                               B.begin() + Te->DataOffset + Te->DataSize);
  FlashRunnable Out;
  Out.Image = LoadRunnableImage(TeBytes, "");
  Out.Image.Source = Label;
  Out.SitsAt = Flash.Address(Te->DataOffset);
  Out.FileLabel = Label;
  std::string Map = MapPath.empty() ? MapPathFor(Flash.Name) : MapPath;
  std::error_code Ec;
  if (!MapPath.empty() || std::filesystem::is_regular_file(Map, Ec)) {
    std::vector<uint8_t> Text = ReadFile(Map, MAP_INPUT);
    Out.Image.Symbols = ReadMapFile(std::string(Text.begin(), Text.end()), Map);
    Out.Image.MapPath = Map;
  }
  return Out;
}

}  // namespace pulsetrail
