#include "tools/image/load.h"

#include <algorithm>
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

namespace {
constexpr uint64_t FOUR_GIB = 0x100000000ull;

// The TE section of a walked file as it lies in the image's own bytes;
// nullptr when it has none.
const SectionNode *TeSectionOf(const FileNode &F) {
  const SectionNode *Te = nullptr;
  ForEachSection(F.Sections, [&](const SectionNode &S) {
    if (Te == nullptr && S.Type == EFI_SECTION_TE) Te = &S;
  });
  return Te;
}

std::vector<uint8_t> SectionBytes(const FlashImage &I, const SectionNode &S) {
  const std::vector<uint8_t> &B = I.SpaceBytes(S.Space);
  return {B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize};
}

// A deleted or not yet valid file is never run: a volume's first valid file
// with a TE section is, and a lone file in such a state is refused.
std::vector<uint8_t> FindTe(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  if (LooksLikeTe(Bytes)) return Bytes;
  if (LooksLikeFv(Bytes)) {
    FlashImage Fv = ReadLoneVolume(Bytes, Name);
    std::string Skipped;
    for (const FileNode &F : Fv.Volumes[0].Files) {
      const SectionNode *Te = TeSectionOf(F);
      if (Te == nullptr) continue;
      if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
        Skipped += fmt::format("; the file at 0x{:X} has one, but {}", F.Offset, Problem);
        continue;
      }
      return SectionBytes(Fv, *Te);
    }
    throw FileError(Name, Fv.Volumes[0].FilesOffset,
                    "volume: no valid file with a TE section" + Skipped);
  }
  if (LooksLikeFfs(Bytes)) {
    FlashImage Lone = ReadLoneFile(Bytes, Name, true);
    const FileNode &F = *Lone.LoneFile;
    if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
      throw FileError(
          Name, 23, fmt::format("FFS file State 0x{:02X}: {}, so it is not run", F.State, Problem));
    }
    if (const SectionNode *Te = TeSectionOf(F)) return SectionBytes(Lone, *Te);
    throw FileError(Name, FFS_HEADER_SIZE, "FFS file: no TE section");
  }
  throw FileError(
      Name, 0,
      "expected a TE image (\"VZ\"), a volume (\"_FVH\" at 0x28) or an FFS file (its header "
      "check or size holding)");
}

// The image from its TE bytes, placed where it runs in place.
LoadedImage FromTe(std::vector<uint8_t> Bytes, const std::string &Name) {
  TeImage Te = ReadTe(Bytes, Name);
  uint64_t HeaderAddress = Te.HeaderAddress();
  if (HeaderAddress + Te.Bytes.size() > FOUR_GIB || Te.Header.ImageBase >= FOUR_GIB) {
    throw Error(
        fmt::format("{}: the image runs at 0x{:X}, above the 4 GiB an IA-32 platform addresses",
                    Name, HeaderAddress));
  }
  LoadedImage I;
  I.Path = Name;
  I.LoadAddress = I.PackedAddress = uint32_t(HeaderAddress);
  I.ImageBase = uint32_t(Te.Header.ImageBase);
  I.EntryRva = Te.Header.AddressOfEntryPoint;
  for (const SectionHeader &S : Te.Sections) {
    I.Sections.push_back({S.Name, S.VirtualAddress, std::max(S.VirtualSize, S.SizeOfRawData),
                          S.Writable(), S.Executable()});
  }
  I.Bytes = std::move(Te.Bytes);
  return I;
}

void ReadSymbols(LoadedImage &I, const std::string &Map) {
  std::vector<uint8_t> Text = ReadFile(Map, MAP_INPUT);
  I.Symbols = ReadMapFile(std::string(Text.begin(), Text.end()), Map);
  I.MapPath = Map;
}
}  // namespace

LoadedImage LoadImage(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  LoadedImage I = FromTe(FindTe(Bytes, Name), Name);
  if (!Name.empty()) {
    std::string Map = MapPathFor(Name);
    std::error_code Ec;
    if (std::filesystem::is_regular_file(Map, Ec)) ReadSymbols(I, Map);
  }
  return I;
}

LoadedImage LoadImage(const std::string &Path) {
  return LoadImage(ReadFile(Path, IMAGE_INPUT), Path);
}

namespace {
// Every file of every volume of a flash image, nested ones included.
std::vector<FirmwareFileEntry> FlashFiles(const FlashImage &Flash) {
  std::vector<FirmwareFileEntry> Out;
  auto Add = [&](const FileNode &F) {
    FirmwareFileEntry E;
    E.NameBytes = F.Name.Bytes;
    E.NameText = GuidText(F.Name);
    E.UiName = F.UiName;
    E.Type = F.Type;
    E.Offset = F.Offset;
    E.Size = uint32_t(F.Size);
    Out.push_back(std::move(E));
  };
  if (Flash.LoneFile) Add(*Flash.LoneFile);
  ForEachFile(Flash.Volumes, [&](const FileNode &F, const VolumeNode &) { Add(F); });
  return Out;
}
}  // namespace

std::vector<FirmwareFileEntry> ListFirmwareFiles(const std::vector<uint8_t> &Bytes,
                                                 const std::string &Name) {
  if (LooksLikeFv(Bytes)) {
    // A volume at the start is read strictly first: a damaged one is refused
    // as before. The listing then covers whatever follows it and every
    // nested volume.
    ReadLoneVolume(Bytes, Name);
    return FlashFiles(ReadFlashImage(Bytes, Name));
  }
  if (LooksLikeFfs(Bytes)) {
    // A lone file: its state byte is read as stored for erase polarity 1,
    // which is how pack writes it; the listing does not depend on it.
    try {
      return FlashFiles(ReadLoneFile(Bytes, Name, true));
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

FlashLoaded LoadFlashFile(const FlashImage &Flash, const std::string &File,
                          const std::string &MapPath) {
  const FileNode *Chosen = nullptr;
  if (File.empty()) {
    // pulsetrail's own file, else the first valid file with a TE image; a
    // deleted or not yet valid file is never run.
    // pulsetrail's own file; another module runs only when named, since a
    // run of some other PEIM would report on the wrong module.
    std::vector<FoundFile> Own = FindFiles(Flash, GuidText(PULSETRAIL_MODULE_GUID));
    if (!Own.empty()) Chosen = Own.front().File;
    if (Chosen == nullptr) {
      std::string Peims, Skipped;
      ForEachFile(Flash.Volumes, [&](const FileNode &F, const VolumeNode &) {
        const SectionNode *Te = TeSectionOf(F);
        bool Peim = F.Type == FV_FILETYPE_PEIM || F.Type == FV_FILETYPE_COMBINED_PEIM_DRIVER;
        if (!Peim || Te == nullptr || Te->Space != IMAGE_SPACE) return;
        if (const char *Problem = FfsStateProblem(F.StateBits); *Problem) {
          Skipped += fmt::format("; the file at 0x{:X} has one, but {}", F.Offset, Problem);
          return;
        }
        Peims += fmt::format("{}{}{} at offset 0x{:X}", Peims.empty() ? "" : ", ",
                             F.UiName.empty() ? GuidText(F.Name) : UiNameInLine(F.UiName),
                             F.UiName.empty() ? "" : " (" + GuidText(F.Name) + ")", F.Offset);
      });
      throw Error(
          fmt::format("{}: no pulsetrail module (file {}) in it, so nothing runs unasked; {}",
                      Flash.Name, GuidText(PULSETRAIL_MODULE_GUID),
                      Peims.empty() ? "and no valid PEIM with a TE section either" + Skipped
                                    : "give --file with one of the PEIMs it holds: " + Peims));
    }
  } else {
    Chosen = FindOneFile(Flash, File).File;
  }
  const FileNode &F = *Chosen;
  std::string Label =
      fmt::format("{}: file {}{} at offset 0x{:X}", Flash.Name, GuidText(F.Name),
                  F.UiName.empty() ? "" : " (" + UiNameInLine(F.UiName) + ")", F.Offset);
  const SectionNode *Te = TeSectionOf(F);
  if (Te == nullptr) throw Error(fmt::format("{}: no TE section to run", Label));
  if (Te->Space != IMAGE_SPACE) {
    throw Error(fmt::format(
        "{}: the TE image lies in decompressed data; it does not run in place from flash", Label));
  }
  FlashLoaded Out;
  Out.Image = FromTe(SectionBytes(Flash, *Te), Label);
  Out.Image.Path = Flash.Name;
  // Flash lies below 4 GiB, so where it sits fits 32 bits.
  Out.Image.LoadAddress = uint32_t(Flash.Address(Te->DataOffset));
  if (Te->Xip && Te->Xip->InFlash && Te->Xip->Alignment > 1) {
    TeImage Parsed = ReadTe(SectionBytes(Flash, *Te), Label);
    uint64_t BaseHere = ImageBaseForHeaderAt(Te->Xip->SitsAt, Parsed.Header.StrippedSize);
    if (BaseHere % Te->Xip->Alignment != 0) {
      Out.Image.OffAlignment =
          fmt::format("where it sits its image base is 0x{:X}, off its section alignment of 0x{:X}",
                      BaseHere, Te->Xip->Alignment);
    }
  }
  Out.FileLabel = Label;
  std::string Map = MapPath.empty() ? MapPathFor(Flash.Name) : MapPath;
  std::error_code Ec;
  if (!MapPath.empty() || std::filesystem::is_regular_file(Map, Ec)) ReadSymbols(Out.Image, Map);
  return Out;
}

}  // namespace pulsetrail
