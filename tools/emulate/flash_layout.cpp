#include "tools/emulate/flash_layout.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/path_text.h"
#include "tools/emulate/fv_info.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/peim_image.h"
#include "tools/emulate/symbols.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/te.h"

namespace pulsetrail::emu {

namespace {

constexpr uint64_t TOP_OF_4GIB = 0x100000000ull;
constexpr uint64_t PAGE = 0x1000;

// The caller must keep At + N within B, since the iterators are not checked.
std::vector<uint8_t> Slice(const std::vector<uint8_t> &B, uint64_t At, uint64_t N) {
  return std::vector<uint8_t>(B.begin() + At, B.begin() + At + N);
}

bool HoldsPeiCore(const VolumeNode &V) {
  return std::any_of(V.Files.begin(), V.Files.end(),
                     [](const FileNode &F) { return F.Valid() && F.Type == FV_FILETYPE_PEI_CORE; });
}

std::string VolumeList(const FlashImage &Flash) {
  std::string Out;
  for (size_t I = 0; I < Flash.Volumes.size(); ++I) {
    const VolumeNode &V = Flash.Volumes[I];
    size_t Peims = std::count_if(V.Files.begin(), V.Files.end(), [](const FileNode &F) {
      return F.Valid() &&
             (F.Type == FV_FILETYPE_PEIM || F.Type == FV_FILETYPE_COMBINED_PEIM_DRIVER);
    });
    Out +=
        fmt::format("{}volume {} at offset 0x{:X} (address 0x{:08X}, 0x{:X} bytes{}, {} PEIM{})",
                    I ? "; " : "", I, V.Offset, Flash.Address(V.Offset), V.Length,
                    V.FvName ? ", named " + GuidText(*V.FvName) : "", Peims, Peims == 1 ? "" : "s");
  }
  return Out;
}

// The image's own volume to dispatch: the one chosen, the only one, or the
// one that holds the PEI core.
size_t ChooseVolume(const FlashImage &Flash, const VolumeChoice &C) {
  const std::vector<VolumeNode> &Vs = Flash.Volumes;
  if (C.Given()) {
    for (size_t I = 0; I < Vs.size(); ++I) {
      if ((C.Index && *C.Index == I) || (C.Offset && *C.Offset == Vs[I].Offset) ||
          (C.Name && Vs[I].FvName && *Vs[I].FvName == *C.Name)) {
        return I;
      }
    }
    std::string Which = C.Index    ? fmt::format("no volume {}", *C.Index)
                        : C.Offset ? fmt::format("no volume starts at offset 0x{:X}", *C.Offset)
                                   : fmt::format("no volume is named {}", GuidText(*C.Name));
    throw Error(fmt::format("{}: {}; its volumes: {}", Flash.Name, Which, VolumeList(Flash)));
  }
  if (Vs.size() == 1) return 0;
  std::vector<size_t> Cores;
  for (size_t I = 0; I < Vs.size(); ++I) {
    if (HoldsPeiCore(Vs[I])) Cores.push_back(I);
  }
  if (Cores.size() == 1) return Cores[0];
  throw Error(fmt::format(
      "{}: {} of its {} volumes {} a PEI core (a PEI_CORE file), so which one to dispatch is not "
      "clear; choose it by its index, offset or name. Its volumes: {}",
      Flash.Name, Cores.empty() ? "none" : std::to_string(Cores.size()), Vs.size(),
      Cores.empty() ? "holds" : "hold", VolumeList(Flash)));
}

// An inner volume found in an FV-image file, before it has an address.
struct InnerVolume {
  const VolumeNode *Node = nullptr;
  size_t Parent = 0;
  const FileNode *File = nullptr;
  bool Lzma = false;  // compressed in its file
  std::string Problem;
};

}  // namespace

bool AnyGuided(const std::vector<SectionNode> &Sections) {
  return std::any_of(Sections.begin(), Sections.end(),
                     [](const SectionNode &S) { return S.Guided || AnyGuided(S.Sections); });
}

// The volume inside an FV-image file: its first FIRMWARE_VOLUME_IMAGE
// section, plain or inside encapsulating sections (LZMA among them).
const SectionNode *VolumeSection(const std::vector<SectionNode> &Sections) {
  for (const SectionNode &S : Sections) {
    if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) return &S;
    if (const SectionNode *In = VolumeSection(S.Sections)) return In;
  }
  return nullptr;
}

FlashLayout LayOutFlash(const std::string &Path, std::optional<uint64_t> FlashBase,
                        const VolumeChoice &Choice) {
  return LayOutFlash(ReadFile(Path), Path, FlashBase, Choice);
}

FlashLayout LayOutFlash(const std::vector<uint8_t> &Bytes, const std::string &Path,
                        std::optional<uint64_t> FlashBase, const VolumeChoice &Choice) {
  FlashLayout L;
  L.Path = Path;
  if (Bytes.empty() || Bytes.size() > TOP_OF_4GIB - PE32_LOAD_AREA_SIZE) {
    throw FileError(Path, 0,
                    fmt::format("{} bytes: expected a firmware volume or a flash image of "
                                "at most 4 GiB less the 1 MiB load area",
                                Bytes.size()));
  }
  // The image library's walk places the input (a lone volume where its TE
  // images run, a flash image ending at 4 GiB, or FlashBase), finds its
  // volumes and opens the FV-image files and LZMA sections inside them,
  // within its caps on nesting and decoded bytes.
  FlashImage Flash = ReadFlashImage(Bytes, Path, FlashBase);
  if (Flash.Volumes.empty()) {
    // Volume headers refused where the walk met them are damage in the
    // volumes: named, and the phase runs with nothing to dispatch. An input
    // with no trace of a volume is not one.
    L.Damage = Flash.AllDamage();
    if (L.Damage.empty()) {
      throw FileError(Path, 0,
                      "no firmware volume (\"_FVH\" at offset 0x28 of a valid header) in the "
                      "input; expected a volume or a flash image holding volumes");
    }
  }
  L.LoneVolume = Flash.LoneVolume;
  L.ImageVolumes = Flash.Volumes.size();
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
  const size_t Top = Flash.Volumes.empty() ? 0 : ChooseVolume(Flash, Choice);

  // The volumes the phase can reach: the one dispatched, then, breadth
  // first, those inside the FV-image files of each. The walk bounds how
  // deep they nest.
  std::vector<InnerVolume> Found;
  if (!Flash.Volumes.empty()) Found.push_back({&Flash.Volumes[Top], 0, nullptr, false, ""});
  for (size_t K = 0; K < Found.size(); ++K) {
    if (!Found[K].Node || !Found[K].Problem.empty()) continue;
    for (const FileNode &F : Found[K].Node->Files) {
      if (F.Type != FV_FILETYPE_FIRMWARE_VOLUME_IMAGE || !F.Valid()) continue;
      const SectionNode *S = VolumeSection(F.Sections);
      // Damage to the file itself or to the section holding the volume;
      // what lies inside the volume is its modules' and its own.
      std::string Damage;
      if (!F.Problems.empty()) {
        Damage = fmt::format("offset 0x{:X}: {}", F.Problems[0].Offset, F.Problems[0].Text);
      } else if (S && !S->Problems.empty()) {
        Damage = fmt::format("offset 0x{:X}: {}", S->Problems[0].Offset, S->Problems[0].Text);
      }
      InnerVolume In{nullptr, K, &F, false, Damage};
      if (!S || S->Volumes.empty()) {
        if (In.Problem.empty()) {
          In.Problem = S && !S->NotOpened.empty()
                           ? S->NotOpened
                           : "it holds no firmware volume image section with a volume";
        }
      } else {
        In.Node = &S->Volumes[0];
        In.Lzma = AnyGuided(F.Sections);
      }
      Found.push_back(In);
    }
  }

  // Addresses: a plain inner volume where it lies in the flash; a decoded
  // one in RAM below the load area, each on a page, with the FV-info
  // records below them.
  uint64_t DecodedBytes = 0;
  const size_t Records = Found.empty() ? 0 : Found.size() - 1;
  for (const InnerVolume &In : Found) {
    if (In.Node && In.Node->Space != IMAGE_SPACE) DecodedBytes += AlignUp(In.Node->Length, PAGE);
  }
  const uint32_t Area = L.Base - PE32_LOAD_AREA_SIZE;
  const uint64_t Below = DecodedBytes + AlignUp(Records * FV_INFO_RECORD_SIZE, PAGE);
  // The machine maps the whole of it as one image, within its span.
  if (Below && Below + PE32_LOAD_AREA_SIZE + Bytes.size() > MAX_IMAGE_SPAN) {
    throw FileError(
        Path, 0,
        fmt::format("its inner volumes need 0x{:X} bytes of RAM (decoded volumes and FV-info "
                    "records) below the load area; with the load area and the 0x{:X} bytes of "
                    "the input that is more than the {} MiB the emulator maps",
                    Below, Bytes.size(), MAX_IMAGE_SPAN >> 20));
  }
  const uint32_t Low = uint32_t(Area - Below);
  L.DecodedArea = Below ? Low : 0;
  std::vector<std::vector<uint8_t>> VolumeBytes;
  uint32_t DecodedCursor = Low + uint32_t(AlignUp(Records * FV_INFO_RECORD_SIZE, PAGE));
  for (size_t K = 0; K < Found.size(); ++K) {
    const InnerVolume &In = Found[K];
    ReachedVolume V;
    if (In.Node) {
      V.Length = In.Node->Length;
      V.Format = In.Node->FileSystem;
      V.FvName = In.Node->FvName;
      VolumeBytes.push_back(Slice(Flash.SpaceBytes(In.Node->Space), In.Node->Offset, V.Length));
      V.InRam = In.Node->Space != IMAGE_SPACE;
      if (V.InRam) {
        V.Base = DecodedCursor;
        DecodedCursor += uint32_t(AlignUp(V.Length, PAGE));
      } else {
        V.Base = uint32_t(Flash.Address(In.Node->Offset));
      }
    } else {
      VolumeBytes.emplace_back();
    }
    V.Problem = In.Problem;
    V.Lzma = In.Lzma;
    if (K == 0) {
      V.TopIndex = Top;
      V.HoldsPeiCore = HoldsPeiCore(*In.Node);
      V.Label = fmt::format("volume 0x{:08X}", V.Base);
    } else {
      V.Parent = In.Parent;
      const FileNode &F = *In.File;
      PeimFile &P = V.ImageFile;
      P.Name = F.Name;
      P.UiName = F.UiName;
      P.FileType = F.Type;
      P.VolumeBase = L.Reached[In.Parent].Base;
      P.FileAddress = uint32_t(P.VolumeBase + (F.Offset - Found[In.Parent].Node->Offset));
      const std::vector<uint8_t> &Space = Flash.SpaceBytes(F.Space);
      for (const SectionNode &S : F.Sections) {
        if (S.Type == EFI_SECTION_PEI_DEPEX) {
          P.Depex = Slice(Space, S.DataOffset, S.DataSize);
          break;
        }
      }
      P.Problem = V.Problem;
      V.FvInfo = Low + uint32_t((K - 1) * FV_INFO_RECORD_SIZE);
      V.Label = fmt::format("{} of FV image {}{} in {}",
                            In.Node ? fmt::format("volume 0x{:08X}", V.Base) : "the volume",
                            P.Label(), V.Lzma ? " (LZMA)" : "", L.Reached[In.Parent].Label);
    }
    L.Reached.push_back(std::move(V));
  }
  if (!L.Reached.empty()) L.Volumes = {L.Reached[0].Base};

  for (size_t K = 0; K < L.Reached.size(); ++K) {
    const ReachedVolume &V = L.Reached[K];
    if (!V.Problem.empty() || VolumeBytes[K].empty()) continue;
    const std::vector<uint8_t> &Fv = VolumeBytes[K];
    // Offsets in messages count from the volume's start.
    std::string VolumeName = K == 0 ? (Flash.Volumes.size() == 1 && Flash.Volumes[0].Offset == 0
                                           ? Path
                                           : fmt::format("{} (the volume at offset 0x{:X})", Path,
                                                         Flash.Volumes[Top].Offset))
                                    : fmt::format("{} (the {})", Path, V.Label);
    for (PeimFile &F : FindPeims(Fv, V.Base, VolumeName, &L.Damage)) {
      FlashModule M;
      M.File = F;
      M.MapPath = MapBeside(Path, F);
      M.Image.Path = F.Label();
      M.Problem = F.Problem;
      M.Volume = K;
      // A decoded volume lies in RAM: its TE images are loaded and rebased
      // as PE32 images are, below.
      M.InRam = V.InRam || F.ImageForm == PeimFile::Form::Pe32;
      if (!M.InRam && M.Problem.empty()) {
        try {
          M.Image = TeInPlace(M.File, Fv);
        } catch (const Error &E) {
          M.Problem = E.what();
        }
      }
      L.Modules.push_back(std::move(M));
    }
  }

  // Images that do not run in place, loaded one after another into the
  // area below the flash.
  uint32_t Cursor = Area;
  for (FlashModule &M : L.Modules) {
    if (!M.InRam || !M.Problem.empty()) continue;
    const std::vector<uint8_t> &Fv = VolumeBytes[M.Volume];
    try {
      uint64_t End = 0;
      LoadedImage I;
      if (M.File.ImageForm == PeimFile::Form::Pe32) {
        Pe32Extent E = Pe32ExtentOf(M.File, Fv);
        uint32_t At = uint32_t(AlignUp(Cursor, E.Alignment));
        End = uint64_t(At) + E.Size;
        if (End <= L.Base) I = Pe32Loaded(M.File, Fv, At);
      } else {
        I = TeLoaded(M.File, Fv, Cursor, End);
      }
      if (End > L.Base) {
        M.Problem =
            fmt::format("{}: its 0x{:X} bytes do not fit the rest of the 1 MiB PE32 load area",
                        M.File.Label(), End - Cursor);
        continue;
      }
      M.Image = std::move(I);
      Cursor = uint32_t(End);
    } catch (const Error &E) {
      M.Problem = E.what();
    }
  }
  bool AnyLoaded = Cursor != Area;
  L.LoadArea = AnyLoaded ? Area : 0;

  // A TE image runs from the flash, so every section of it must lie there;
  // one that reaches past the input is refused for that module alone.
  const uint64_t FlashEnd = uint64_t(L.Base) + Bytes.size();
  for (FlashModule &M : L.Modules) {
    if (!M.Problem.empty() || M.InRam) continue;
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

  // One mapping: the FV-info records and decoded volumes (when any), the
  // load area (when used or when they are there) and the flash; every
  // module's sections under "<module> <section>", RVAs from the mapping's
  // start.
  LoadedImage &Map = L.Mapped;
  Map.Path = Path;
  const uint32_t MapStart = Below ? Low : AnyLoaded ? Area : L.Base;
  Map.LoadAddress = Map.PackedAddress = Map.ImageBase = MapStart;
  Map.Bytes.assign(L.Base - MapStart, 0);
  Map.Bytes.insert(Map.Bytes.end(), Bytes.begin(), Bytes.end());
  for (size_t K = 1; K < L.Reached.size(); ++K) {
    const ReachedVolume &V = L.Reached[K];
    if (!V.Problem.empty()) continue;
    if (V.InRam) {
      std::copy(VolumeBytes[K].begin(), VolumeBytes[K].end(),
                Map.Bytes.begin() + (V.Base - MapStart));
    }
    const ReachedVolume &Parent = L.Reached[*V.Parent];
    WriteFvInfoRecord(Map.Bytes, V.FvInfo - MapStart, V.FvInfo,
                      {V.Format, V.Base, uint32_t(V.Length), Parent.FvName, V.ImageFile.Name});
  }
  for (FlashModule &M : L.Modules) {
    AttachMap(M.Image, M.MapPath);
    if (!M.Problem.empty()) continue;
    if (M.InRam) {
      std::copy(M.Image.Bytes.begin(), M.Image.Bytes.end(),
                Map.Bytes.begin() + (M.Image.LoadAddress - Map.LoadAddress));
    }
    for (const ImageSection &S : M.Image.Sections) {
      Map.Sections.push_back({M.File.Label() + " " + S.Name,
                              M.Image.ImageBase + S.Rva - Map.ImageBase, S.Size,
                              S.Writable && M.InRam, S.Executable});
    }
    for (const auto &[Name, Rva] : M.Image.Symbols) {
      Map.Symbols.emplace(M.File.Label() + "!" + Name, M.Image.ImageBase + Rva - Map.ImageBase);
    }
  }
  return L;
}

// The result points into L.Modules, so it lasts only while that vector is unchanged. Addresses
// between sections belong to no module.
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
  // Named as the single image's lookup names it: undecorated, with the
  // offset past the symbol.
  const std::string Symbol = SymbolAt(M->Image, Address);
  if (Symbol.empty()) return fmt::format("{} at 0x{:08X}", M->File.Label(), Address);
  return fmt::format("{} {}", M->File.Label(), Symbol);
}

}  // namespace pulsetrail::emu
