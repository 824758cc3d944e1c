#include "tools/emulate/flash_layout.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/path_text.h"
#include "tools/emulate/peim_image.h"
#include "tools/image/bytes.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/te.h"

namespace pulsetrail::emu {

namespace {

constexpr uint64_t TOP_OF_4GIB = 0x100000000ull;

struct FoundVolume {
  uint64_t Offset;
  uint64_t Length;
};

std::vector<uint8_t> Slice(const std::vector<uint8_t> &B, uint64_t At, uint64_t N) {
  return std::vector<uint8_t>(B.begin() + At, B.begin() + At + N);
}

}  // namespace

FlashLayout LayOutFlash(const std::string &Path, std::optional<uint64_t> FlashBase) {
  return LayOutFlash(ReadFile(Path), Path, FlashBase);
}

FlashLayout LayOutFlash(const std::vector<uint8_t> &Bytes, const std::string &Path,
                        std::optional<uint64_t> FlashBase) {
  FlashLayout L;
  L.Path = Path;
  if (Bytes.empty() || Bytes.size() > TOP_OF_4GIB - PE32_LOAD_AREA_SIZE) {
    throw FileError(Path, 0,
                    fmt::format("{} bytes: expected a firmware volume or a flash image of "
                                "at most 4 GiB less the 1 MiB load area",
                                Bytes.size()));
  }
  // The image library's walk places the input (a lone volume where its TE
  // images run, a flash image ending at 4 GiB, or FlashBase) and finds its
  // volumes; nested and decoded volumes are not run in place.
  FlashImage Flash = ReadFlashImage(Bytes, Path, FlashBase);
  std::vector<FoundVolume> Found;
  for (const VolumeNode &V : Flash.Volumes) {
    if (V.Space == IMAGE_SPACE) Found.push_back({V.Offset, V.Length});
  }
  if (Found.empty()) {
    // Volume headers refused where the walk met them are damage in the
    // volumes: named, and the phase runs with nothing to dispatch. An input
    // with no trace of a volume is not one.
    for (const std::string &P : Flash.AllProblems()) L.Damage.push_back(PathText(Path) + ": " + P);
    if (L.Damage.empty()) {
      throw FileError(Path, 0,
                      "no firmware volume (\"_FVH\" at offset 0x28 of a valid header) in the "
                      "input; expected a volume or a flash image holding volumes");
    }
  }
  L.LoneVolume = Flash.LoneVolume;
  // The machine maps the whole input; bytes after a BIOS region that ends
  // at 4 GiB would lie beyond it.
  if (Flash.Base + Bytes.size() > TOP_OF_4GIB) {
    throw FileError(Path, 0,
                    fmt::format("placed at 0x{:08X}, its 0x{:X} bytes reach past 4 GiB (the "
                                "BIOS region ends 0x{:X} bytes before the image does)",
                                Flash.Base, Bytes.size(), Flash.Base + Bytes.size() - TOP_OF_4GIB));
  }
  L.Base = uint32_t(Flash.Base);
  if (uint64_t(L.Base) < PE32_LOAD_AREA_SIZE) {
    throw FileError(
        Path, 0,
        fmt::format("placed at 0x{:08X}, there is no room below for the PE32 load area", L.Base));
  }

  for (const FoundVolume &V : Found) {
    uint32_t VolumeBase = L.Base + uint32_t(V.Offset);
    L.Volumes.push_back(VolumeBase);
    std::vector<uint8_t> Fv = Slice(Bytes, V.Offset, V.Length);
    // Offsets in messages count from the volume's start.
    std::string VolumeName = Found.size() == 1 && V.Offset == 0
                                 ? Path
                                 : fmt::format("{} (the volume at offset 0x{:X})", Path, V.Offset);
    for (PeimFile &F : FindPeims(Fv, VolumeBase, VolumeName, &L.Damage)) {
      FlashModule M;
      M.File = F;
      M.MapPath = MapBeside(Path, F);
      M.Image.Path = F.Label();
      M.Problem = F.Problem;
      L.Modules.push_back(std::move(M));
      L.Modules.back().File.VolumeBase = VolumeBase;
    }
    // Each module's image needs the volume's bytes; keep them while here.
    for (FlashModule &M : L.Modules) {
      if (M.File.VolumeBase != VolumeBase || M.File.ImageForm != PeimFile::Form::Te ||
          !M.Problem.empty())
        continue;
      try {
        M.Image = TeInPlace(M.File, Fv);
      } catch (const Error &E) {
        M.Problem = E.what();
      }
    }
  }

  // PE32 images, loaded one after another into the area below the flash.
  uint32_t Area = L.Base - PE32_LOAD_AREA_SIZE;
  uint32_t Cursor = Area;
  for (FlashModule &M : L.Modules) {
    if (M.File.ImageForm != PeimFile::Form::Pe32 || !M.Problem.empty()) continue;
    uint64_t VolumeOffset = M.File.VolumeBase - L.Base;
    std::vector<uint8_t> Fv(Bytes.begin() + VolumeOffset, Bytes.end());
    try {
      Pe32Extent E = Pe32ExtentOf(M.File, Fv);
      uint32_t At = uint32_t(AlignUp(Cursor, E.Alignment));
      if (uint64_t(At) + E.Size > L.Base) {
        M.Problem =
            fmt::format("{}: its 0x{:X} bytes do not fit the rest of the 1 MiB PE32 load area",
                        M.File.Label(), E.Size);
        continue;
      }
      M.Image = Pe32Loaded(M.File, Fv, At);
      Cursor = At + E.Size;
    } catch (const Error &E) {
      M.Problem = E.what();
    }
  }
  bool AnyPe32 = Cursor != Area;
  L.LoadArea = AnyPe32 ? Area : 0;

  // A TE image runs from the flash, so every section of it must lie there;
  // one that reaches past the input is refused for that module alone.
  const uint64_t FlashEnd = uint64_t(L.Base) + Bytes.size();
  for (FlashModule &M : L.Modules) {
    if (!M.Problem.empty() || M.File.ImageForm != PeimFile::Form::Te) continue;
    for (const ImageSection &S : M.Image.Sections) {
      uint64_t Start = uint64_t(M.Image.ImageBase) + S.Rva;
      if (Start < L.Base || Start + S.Size > FlashEnd) {
        M.Problem =
            fmt::format("{}: section {} at 0x{:X}+0x{:X} lies outside the flash (0x{:08X}-0x{:X})",
                        M.File.Label(), S.Name, Start, S.Size, L.Base, FlashEnd - 1);
        break;
      }
    }
  }

  // One mapping: the load area (when used) and the flash; every module's
  // sections under "<module> <section>", RVAs from the mapping's start.
  LoadedImage &Map = L.Mapped;
  Map.Path = Path;
  Map.LoadAddress = Map.PackedAddress = Map.ImageBase = AnyPe32 ? Area : L.Base;
  Map.Bytes.assign(AnyPe32 ? PE32_LOAD_AREA_SIZE : 0, 0);
  Map.Bytes.insert(Map.Bytes.end(), Bytes.begin(), Bytes.end());
  for (FlashModule &M : L.Modules) {
    AttachMap(M.Image, M.MapPath);
    if (!M.Problem.empty()) continue;
    if (M.File.ImageForm == PeimFile::Form::Pe32) {
      std::copy(M.Image.Bytes.begin(), M.Image.Bytes.end(),
                Map.Bytes.begin() + (M.Image.LoadAddress - Map.LoadAddress));
    }
    for (const ImageSection &S : M.Image.Sections) {
      Map.Sections.push_back(
          {M.File.Label() + " " + S.Name, M.Image.ImageBase + S.Rva - Map.ImageBase, S.Size,
           S.Writable && M.File.ImageForm == PeimFile::Form::Pe32, S.Executable});
    }
    for (const auto &[Name, Rva] : M.Image.Symbols) {
      Map.Symbols.emplace(M.File.Label() + "!" + Name, M.Image.ImageBase + Rva - Map.ImageBase);
    }
  }
  return L;
}

const FlashModule *ModuleAt(const FlashLayout &L, uint32_t Address) {
  for (const FlashModule &M : L.Modules) {
    if (!M.Problem.empty()) continue;
    for (const ImageSection &S : M.Image.Sections) {
      uint64_t Lo = uint64_t(M.Image.ImageBase) + S.Rva;
      if (Address >= Lo && Address < Lo + S.Size) return &M;
    }
  }
  return nullptr;
}

std::string SymbolAt(const FlashLayout &L, uint32_t Address) {
  const FlashModule *M = ModuleAt(L, Address);
  if (!M) return fmt::format("0x{:08X}", Address);
  uint32_t Rva = Address - M->Image.ImageBase;
  std::string Best;
  uint32_t BestRva = 0;
  for (const auto &[Name, SymRva] : M->Image.Symbols) {
    if (SymRva <= Rva && (Best.empty() || SymRva > BestRva)) {
      Best = Name;
      BestRva = SymRva;
    }
  }
  if (Best.empty()) return fmt::format("{} at 0x{:08X}", M->File.Label(), Address);
  return Rva == BestRva ? fmt::format("{} {}", M->File.Label(), Best)
                        : fmt::format("{} {}+0x{:X}", M->File.Label(), Best, Rva - BestRva);
}

}  // namespace pulsetrail::emu
