#include "tools/emulate/announced_volumes.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/fv_info.h"
#include "tools/emulate/peim_image.h"
#include "tools/image/bytes.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t MEMORY_TYPE_BOOT_SERVICES_CODE = 3;
constexpr uint32_t PAGE = 0x1000;

const Guid &FvInfoGuid() {
  static const Guid G = GuidFromText(FV_INFO_PPI_GUID_TEXT);
  return G;
}
const Guid &FvInfo2Guid() {
  static const Guid G = GuidFromText(FV_INFO2_PPI_GUID_TEXT);
  return G;
}

std::optional<Guid> GuidAt(const std::vector<uint8_t> &B, size_t At) {
  if (At + 16 > B.size()) return std::nullopt;
  Guid G;
  std::copy(B.begin() + At, B.begin() + At + 16, G.Bytes.begin());
  return G;
}

// The name in the volume's extended header, when it has one.
std::optional<Guid> FvNameOf(const std::vector<uint8_t> &Fv) {
  const uint16_t ExtOffset = uint16_t(Fv[52] | Fv[53] << 8);
  if (ExtOffset == 0) return std::nullopt;
  return GuidAt(Fv, ExtOffset);
}

}  // namespace

void VolumeAnnouncements::Refuse(VolumeRefusal R) {
  if (!Refused.empty()) {
    VolumeRefusal &Last = Refused.back();
    if (Last.Module == R.Module && Last.Ppi == R.Ppi && Last.Base == R.Base &&
        Last.Size == R.Size && Last.Reason == R.Reason) {
      ++Last.Times;
      return;
    }
  }
  if (Refused.size() >= VOLUME_REFUSAL_LIMIT) {
    ++LeftOut;
    return;
  }
  Refused.push_back(std::move(R));
}

void VolumeAnnouncements::Look(PeiPhase &Phase, GuestMemory &Memory, size_t Step) {
  const std::vector<InstalledPpi> &All = Phase.Ppis.Installed();
  for (; Seen < All.size(); ++Seen) Consider(Phase, Memory, All[Seen], Step);
}

void VolumeAnnouncements::LookAtReinstalled(PeiPhase &Phase, GuestMemory &Memory,
                                            uint32_t Descriptor, size_t Step) {
  uint32_t D[3];
  Guid Name;
  if (!Memory.Read(Descriptor, D, sizeof D) || !Memory.Read(D[1], Name.Bytes.data(), 16)) return;
  if (Name == FvInfoGuid() || Name == FvInfo2Guid()) {
    Consider(Phase, Memory, {{Descriptor, D[0], Name, D[2]}, Phase.Module, true}, Step);
  }
}

void VolumeAnnouncements::Consider(PeiPhase &Phase, GuestMemory &Memory, const InstalledPpi &P,
                                   size_t Step) {
  const bool Info2 = P.Descriptor.Name == FvInfo2Guid();
  if ((!Info2 && P.Descriptor.Name != FvInfoGuid()) || P.Installer == "PEI core") return;
  VolumeRefusal R;
  R.Module = P.Installer;
  R.Ppi = P.Descriptor.Pointer;
  const uint32_t PpiSize = Info2 ? FV_INFO2_PPI_SIZE : FV_INFO_PPI_SIZE;
  auto Ppi = Memory.Bytes(R.Ppi, PpiSize);
  if (R.Ppi == 0 || !Ppi) {
    R.Reason = fmt::format("its {}-byte FV-info{} PPI at 0x{:08X} cannot be read ({})", PpiSize,
                           Info2 ? "2" : "", R.Ppi, Memory.Where(R.Ppi));
    return Refuse(std::move(R));
  }
  AnnouncedVolume V;
  V.Module = P.Installer;
  V.Ppi = R.Ppi;
  V.Info2 = Info2;
  V.Format = *GuidAt(*Ppi, 0);
  V.Base = R.Base = Get32(*Ppi, 16);
  V.Size = R.Size = Get32(*Ppi, 20);
  if (Info2) V.AuthenticationStatus = Get32(*Ppi, 32);
  V.Step = Step;
  if (V.Format != FFS2_FILE_SYSTEM_GUID && V.Format != FFS3_FILE_SYSTEM_GUID) {
    R.Reason = fmt::format("FvFormat {} is not a file system the core reads (FFS2 or FFS3)",
                           GuidText(V.Format));
    return Refuse(std::move(R));
  }
  // The same volume announced again (by the core for its FV-image file, by
  // this module, by a module of the volume itself) is processed once.
  if (std::find(Phase.Volumes.begin(), Phase.Volumes.end(), V.Base) != Phase.Volumes.end()) {
    R.Repeat = true;
    R.Reason =
        fmt::format("the volume at 0x{:08X} is already known to the core: processed once", V.Base);
    return Refuse(std::move(R));
  }
  if (V.Size < FV_HEADER_SIZE || V.Size > ANNOUNCED_VOLUME_MAX_BYTES) {
    R.Reason = fmt::format(
        "FvInfoSize 0x{:X}: expected the size of a volume, 0x{:X} bytes to at most {} MiB", V.Size,
        FV_HEADER_SIZE, ANNOUNCED_VOLUME_MAX_BYTES >> 20);
    return Refuse(std::move(R));
  }
  if (uint64_t(V.Base) + V.Size > 0x100000000ull) {
    R.Reason =
        fmt::format("FvInfo 0x{:08X} and FvInfoSize 0x{:X} reach past 4 GiB", V.Base, V.Size);
    return Refuse(std::move(R));
  }
  if (Accepted >= ANNOUNCED_VOLUME_LIMIT) {
    R.Reason =
        fmt::format("the core takes at most {} volumes from modules", ANNOUNCED_VOLUME_LIMIT);
    return Refuse(std::move(R));
  }
  if (BytesRead + V.Size > ANNOUNCED_BYTES_LIMIT) {
    R.Reason = fmt::format(
        "the core reads at most {} MiB of announced volumes in a phase, and "
        "0x{:X} bytes of them were read before this one",
        ANNOUNCED_BYTES_LIMIT >> 20, BytesRead);
    return Refuse(std::move(R));
  }
  BytesRead += V.Size;
  auto Bytes = Memory.Bytes(V.Base, V.Size);
  if (!Bytes) {
    R.Reason = fmt::format("0x{:08X}+0x{:X} is not all mapped memory (it starts in {})", V.Base,
                           V.Size, Memory.Where(V.Base));
    return Refuse(std::move(R));
  }
  if (std::string Fault = VolumeHeaderFault(*Bytes, 0, V.Size); !Fault.empty()) {
    R.Reason = fmt::format("no sound volume header at 0x{:08X} within its 0x{:X} bytes: {}", V.Base,
                           V.Size, Fault);
    return Refuse(std::move(R));
  }
  V.Length = Get64(*Bytes, 32);
  Bytes->resize(V.Length);
  V.FvName = FvNameOf(*Bytes);
  V.Bytes = std::move(*Bytes);
  ++Accepted;
  Phase.Volumes.push_back(V.Base);
  Waiting.push_back(std::move(V));
}

std::vector<AnnouncedVolume> VolumeAnnouncements::Taken() {
  std::vector<AnnouncedVolume> Out;
  Out.swap(Waiting);
  return Out;
}

namespace {

// Pages from the HOB list for Bytes bytes, zeroed; 0 with Problem set when
// refused.
uint32_t Pages(PeiPhase &Phase, GuestMemory &Memory, uint64_t Bytes, std::string &Problem) {
  const uint32_t Count = uint32_t(AlignUp(Bytes, PAGE) / PAGE);
  HobAllocation A = Phase.Hobs.AllocatePages(Memory, MEMORY_TYPE_BOOT_SERVICES_CODE, Count);
  if (A.Status != STATUS_SUCCESS) {
    Problem = fmt::format("no {} free page(s) in memory for it", Count);
    return 0;
  }
  std::vector<uint8_t> Zero(size_t(Count) * PAGE, 0);
  if (!Memory.Write(A.Address, Zero.data(), uint32_t(Zero.size()))) {
    Problem = fmt::format("the pages at 0x{:08X} are not writable", A.Address);
    return 0;
  }
  return A.Address;
}

// M's image loaded into pages and relocated: a PE32 image at its section
// alignment, a TE image with its base on a page.
void Load(FlashModule &M, const std::vector<uint8_t> &Fv, PeiPhase &Phase, GuestMemory &Memory) {
  uint64_t Span = 0, Alignment = PAGE;
  if (M.File.ImageForm == PeimFile::Form::Pe32) {
    const Pe32Extent E = Pe32ExtentOf(M.File, Fv);
    Span = E.Size;
    Alignment = std::max<uint32_t>(E.Alignment, 1);
  } else {
    uint64_t End = 0;
    TeLoaded(M.File, Fv, PAGE, End);
    Span = End - PAGE;
  }
  const uint32_t Start = Pages(Phase, Memory, Span + Alignment + PAGE, M.Problem);
  if (Start == 0) return;
  LoadedImage I;
  if (M.File.ImageForm == PeimFile::Form::Pe32) {
    I = Pe32Loaded(M.File, Fv, uint32_t(AlignUp(Start, Alignment)));
  } else {
    uint64_t End = 0;
    I = TeLoaded(M.File, Fv, Start, End);
  }
  if (!Memory.Write(I.LoadAddress, I.Bytes.data(), uint32_t(I.Bytes.size()))) {
    M.Problem = fmt::format("{}: its image could not be written at 0x{:08X}", M.File.Label(),
                            I.LoadAddress);
    return;
  }
  M.Image = std::move(I);
}

}  // namespace

std::vector<FlashModule> LoadAnnouncedModules(const std::vector<uint8_t> &Bytes, uint32_t Base,
                                              const std::string &Name, size_t Volume,
                                              const std::string &MapFolderOf, PeiPhase &Phase,
                                              GuestMemory &Memory,
                                              std::vector<DamageRecord> &Damage) {
  std::vector<FlashModule> Out;
  for (PeimFile &F : FindPeims(Bytes, Base, Name, &Damage)) {
    FlashModule M;
    M.File = std::move(F);
    M.MapPath = MapBeside(MapFolderOf, M.File);
    M.Image.Path = M.File.Label();
    M.Problem = M.File.Problem;
    M.Volume = Volume;
    M.InRam = true;
    if (M.Problem.empty()) {
      try {
        Load(M, Bytes, Phase, Memory);
      } catch (const Error &E) {
        M.Problem = E.what();
      }
    }
    AttachMap(M.Image, M.MapPath);
    Out.push_back(std::move(M));
  }
  return Out;
}

namespace {}  // namespace

std::vector<InnerVolume> PlaceInnerVolumes(const AnnouncedVolume &V, PeiPhase &Phase,
                                           GuestMemory &Memory) {
  std::vector<InnerVolume> Out;
  FlashImage Fv;
  try {
    Fv = ReadFlashImage(V.Bytes, fmt::format("the volume at 0x{:08X}", V.Base), V.Base);
  } catch (const Error &) {
    return Out;  // its own damage is its modules' report
  }
  if (Fv.Volumes.empty()) return Out;
  // Each volume walked, with its base and its index among Out (none: V).
  struct Walked {
    const VolumeNode *Node;
    uint32_t Base;
    std::optional<size_t> Index;
  };
  std::vector<Walked> Queue{{&Fv.Volumes[0], V.Base, std::nullopt}};
  for (size_t Q = 0; Q < Queue.size(); ++Q) {
    const Walked W = Queue[Q];
    for (const FileNode &F : W.Node->Files) {
      if (F.Type != FV_FILETYPE_FIRMWARE_VOLUME_IMAGE || !F.Valid()) continue;
      if (Out.size() >= ANNOUNCED_VOLUME_LIMIT) return Out;
      InnerVolume In;
      In.Parent = W.Index;
      PeimFile &P = In.ImageFile;
      P.Name = F.Name;
      P.UiName = F.UiName;
      P.FileType = F.Type;
      P.VolumeBase = W.Base;
      P.FileAddress = uint32_t(W.Base + (F.Offset - W.Node->Offset));
      const std::vector<uint8_t> &Space = Fv.SpaceBytes(F.Space);
      for (const SectionNode &S : F.Sections) {
        if (S.Type == EFI_SECTION_PEI_DEPEX) {
          P.Depex = std::vector<uint8_t>(Space.begin() + S.DataOffset,
                                         Space.begin() + S.DataOffset + S.DataSize);
          break;
        }
      }
      const SectionNode *S = VolumeSection(F.Sections);
      if (!F.Problems.empty()) {
        In.Problem = fmt::format("offset 0x{:X}: {}", F.Problems[0].Offset, F.Problems[0].Text);
      } else if (!S || S->Volumes.empty()) {
        In.Problem = S && !S->NotOpened.empty()
                         ? S->NotOpened
                         : "it holds no firmware volume image section with a volume";
      }
      const VolumeNode *Node = In.Problem.empty() ? &S->Volumes[0] : nullptr;
      if (Node) {
        In.Lzma = AnyGuided(F.Sections);
        In.Length = Node->Length;
        In.Format = Node->FileSystem;
        In.FvName = Node->FvName;
        const std::vector<uint8_t> &From = Fv.SpaceBytes(Node->Space);
        In.Bytes.assign(From.begin() + Node->Offset, From.begin() + Node->Offset + Node->Length);
        if (Node->Space == IMAGE_SPACE) {
          In.Base = uint32_t(Fv.Address(Node->Offset));
        } else if ((In.Base = Pages(Phase, Memory, In.Length, In.Problem)) != 0) {
          Memory.Write(In.Base, In.Bytes.data(), uint32_t(In.Bytes.size()));
        }
      }
      if (In.Problem.empty()) {
        HobAllocation Pool = Phase.Hobs.AllocatePool(Memory, FV_INFO_RECORD_SIZE);
        std::vector<uint8_t> Record(FV_INFO_RECORD_SIZE, 0);
        const std::optional<Guid> ParentName = W.Index ? Out[*W.Index].FvName : V.FvName;
        WriteFvInfoRecord(Record, 0, Pool.Address,
                          {In.Format, In.Base, uint32_t(In.Length), ParentName, P.Name});
        if (Pool.Status != STATUS_SUCCESS ||
            !Memory.Write(Pool.Address, Record.data(), FV_INFO_RECORD_SIZE)) {
          In.Problem = "no pool memory for the FV-info PPI the core installs for it";
        } else {
          In.FvInfo = Pool.Address;
        }
      }
      P.Problem = In.Problem;
      Out.push_back(std::move(In));
      if (Node && Out.back().Problem.empty())
        Queue.push_back({Node, Out.back().Base, Out.size() - 1});
    }
  }
  return Out;
}

}  // namespace pulsetrail::emu
