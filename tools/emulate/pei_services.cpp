#include "tools/emulate/pei_services.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <fmt/core.h>

#include "sim/boot_mode.h"
#include "tools/common/error.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"

namespace pulsetrail::emu {

namespace {

// Bounds the walk through a descriptor list whose end marker is missing.
constexpr uint32_t MAX_DESCRIPTORS = 64;
// 16 MiB, or 16777216 bytes. A volume header that claims more is cut to this size before the bytes
// are fetched.
constexpr uint32_t MAX_VOLUME_BYTES = 16u << 20;
// Checked before a host buffer is made, so a wild length from the guest cannot ask the host for
// gigabytes.
constexpr uint32_t MAX_COPY_BYTES = 16u << 20;
constexpr uint8_t FILETYPE_ALL = 0x00;

// Entry, served here, takes PeiServices first. The FFS services added to
// the table later, RegisterForShadow and ResetSystem2 are called without it.
const PeiServiceInfo SERVICES[PEI_SERVICE_COUNT] = {
    {"InstallPpi", true, true},
    {"ReInstallPpi", true, true},
    {"LocatePpi", true, true},
    {"NotifyPpi", true, true},
    {"GetBootMode", true, true},
    {"SetBootMode", true, true},
    {"GetHobList", true, true},
    {"CreateHob", true, true},
    {"FfsFindNextVolume", true, true},
    {"FfsFindNextFile", true, true},
    {"FfsFindSectionData", true, true},
    {"InstallPeiMemory", true, true},
    {"AllocatePages", true, true},
    {"AllocatePool", true, true},
    {"CopyMem", true, false},
    {"SetMem", true, false},
    {"ReportStatusCode", true, true},
    {"ResetSystem", true, true},
    {"CpuIo", false, false},
    {"PciCfg", false, false},
    {"FfsFindFileByName", true, false},
    {"FfsGetFileInfo", true, false},
    {"FfsGetVolumeInfo", true, false},
    {"RegisterForShadow", true, false},
    {"FindSectionData3", true, true},
    {"FfsGetFileInfo2", true, false},
    {"ResetSystem2", true, false},
    {"FreePages", true, true},
};

std::optional<Guid> ReadGuid(GuestMemory &M, uint32_t Address) {
  Guid G;
  if (Address == 0 || !M.Read(Address, G.Bytes.data(), 16)) return std::nullopt;
  return G;
}

// The volume at Base, walked on its first use and kept.
const VolumeWalk &Walk(PeiPhase &Phase, GuestMemory &M, uint32_t Base) {
  auto [It, New] = Phase.Walks.try_emplace(Base);
  VolumeWalk &W = It->second;
  if (!New) return W;
  W.Base = Base;
  uint64_t Length = 0;
  if (Base == 0 || !M.Read(Base + 32, &Length, 8)) {
    W.Problem = fmt::format("no volume header at 0x{:08X} ({})", Base, M.Where(Base));
    return W;
  }
  if (Length > MAX_VOLUME_BYTES) Length = MAX_VOLUME_BYTES;
  auto Bytes = M.Bytes(Base, uint32_t(Length));
  if (!Bytes) {
    W.Problem =
        fmt::format("the volume at 0x{:08X} is not readable for its 0x{:X} bytes", Base, Length);
    return W;
  }
  try {
    FlashImage Fv = ReadLoneVolume(*Bytes, fmt::format("volume at 0x{:08X}", Base), Base);
    const VolumeNode &V = Fv.Volumes[0];
    W.Length = V.Length;
    W.Attributes = V.Attributes;
    W.Format = V.FileSystem;
    if (V.FvName) W.Name = *V.FvName;
    for (const FileNode &F : V.Files) {
      // Deleted and not yet valid files are not there for a PEIM.
      if (*FfsStateProblem(F.StateBits)) continue;
      VolumeFile File;
      File.Address = Base + uint32_t(F.Offset);
      File.Type = F.Type;
      File.Attributes = F.Attributes;
      File.Name = F.Name;
      File.HeaderSize = F.HeaderSize;
      File.Size = uint32_t(F.Size);
      W.ByAddress[File.Address] = W.Files.size();
      W.Files.push_back(File);
    }
  } catch (const Error &E) {
    W.Problem = E.what();
    W.Files.clear();
    W.ByAddress.clear();
  }
  return W;
}

// The file whose handle is Address, in any volume of the phase.
const VolumeFile *FileAt(PeiPhase &Phase, GuestMemory &M, uint32_t Address) {
  for (uint32_t Base : Phase.Volumes) {
    const VolumeWalk &W = Walk(Phase, M, Base);
    auto It = W.ByAddress.find(Address);
    if (It != W.ByAddress.end()) return &W.Files[It->second];
  }
  return nullptr;
}

// The FV file attributes of an FFS file: its data alignment as a power of
// two, FIXED, and MEMORY_MAPPED (every volume here is).
uint32_t FvFileAttributes(uint8_t Ffs) {
  static const uint8_t Log2[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  uint32_t Alignment = Log2[(Ffs & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
  if (Ffs & FFS_ATTRIB_DATA_ALIGNMENT_2) Alignment = 17 + ((Ffs & FFS_ATTRIB_DATA_ALIGNMENT) >> 3);
  return Alignment | ((Ffs & FFS_ATTRIB_FIXED) ? FV_FILE_ATTRIB_FIXED : 0) |
         FV_FILE_ATTRIB_MEMORY_MAPPED;
}

}  // namespace

void LogServiceCall(PeiPhase &Phase, ServiceCall Call) {
  if (Phase.Calls.size() > Phase.CallsFloor) {
    ServiceCall &Last = Phase.Calls.back();
    if (Last.Index == Call.Index && Last.Status == Call.Status && Last.Module == Call.Module &&
        Last.Detail == Call.Detail) {
      ++Last.Repeats;
      return;
    }
  }
  if (Phase.Calls.size() >= SERVICE_LOG_LIMIT) {
    ++Phase.CallsLeftOut;
    return;
  }
  Phase.Calls.push_back(std::move(Call));
}

namespace {

class Call {
 public:
  Call(PeiPhase &P, GuestMemory &M, uint32_t Index,
       const std::function<std::optional<uint32_t>(uint32_t)> &A)
      : Phase(P), Memory(M), Index(Index), ArgAt(A) {}

  ServiceOutcome Run();

 private:
  uint32_t Arg(uint32_t N) {
    auto V = ArgAt(N);
    if (!V && !Out.Fault) Out.Fault = fmt::format("argument {} is not readable on the stack", N);
    return V.value_or(0);
  }
  ServiceOutcome &Status(uint32_t S, std::string Detail = "") {
    Out.Status = S;
    LogServiceCall(Phase, {Phase.Module, Index, S, std::move(Detail)});
    return Out;
  }
  // A NULL where the service needs a pointer: refused, as the PEI core
  // refuses it.
  ServiceOutcome &Null(const char *What) {
    return Status(STATUS_INVALID_PARAMETER, fmt::format("{} is NULL", What));
  }
  ServiceOutcome &Fault(const std::string &What) {
    Out.Fault = fmt::format("{}: {}", SERVICES[Index].Name, What);
    return Out;
  }
  // Output pointers must be writable: a real core would write there and
  // carry on, so a wrong one is a fault of the caller, shown at once.
  bool Store(uint32_t Address, const void *V, uint32_t Size, const char *What) {
    if (Memory.Write(Address, V, Size)) return true;
    Fault(fmt::format("{} pointer 0x{:08X} is not writable memory ({})", What, Address,
                      Memory.Where(Address)));
    return false;
  }
  bool Store32(uint32_t Address, uint32_t V, const char *What) {
    return Store(Address, &V, 4, What);
  }

  ServiceOutcome &Install(bool Re);
  ServiceOutcome &Locate();
  ServiceOutcome &Notify();
  ServiceOutcome &FindNextFile();
  ServiceOutcome &FindSectionData(uint8_t Type, uint32_t Instance, uint32_t File, uint32_t DataOut,
                                  uint32_t AuthenticationOut);
  ServiceOutcome &FindFileByName();
  ServiceOutcome &GetFileInfo(uint32_t InfoSize);
  ServiceOutcome &GetVolumeInfo();
  ServiceOutcome &AllocatePages();
  ServiceOutcome &FreePages();
  ServiceOutcome &InstallPeiMemory();
  ServiceOutcome &RegisterForShadow();
  ServiceOutcome &ReportStatusCode();
  void FireNotifications(const PpiDescriptor &Installed);

  PeiPhase &Phase;
  GuestMemory &Memory;
  uint32_t Index;
  const std::function<std::optional<uint32_t>(uint32_t)> &ArgAt;
  ServiceOutcome Out;
};

void Call::FireNotifications(const PpiDescriptor &Installed) {
  for (const Notification &N :
       Phase.Ppis.NotificationsFor(Installed.Name, PPI_FLAG_NOTIFY_CALLBACK)) {
    Out.Callbacks.push_back(
        {N.Descriptor.Pointer, N.Descriptor.Address, Installed.Pointer, GuidText(Installed.Name)});
  }
  for (const Notification &N :
       Phase.Ppis.NotificationsFor(Installed.Name, PPI_FLAG_NOTIFY_DISPATCH)) {
    if (Phase.PendingDispatchNotifies.size() >= NOTIFICATION_LIMIT) {
      ++Phase.DispatchNotifiesDropped;
    } else {
      Phase.PendingDispatchNotifies.push_back(N);
    }
  }
}

ServiceOutcome &Call::Install(bool Re) {
  std::string Problem;
  if (Re) {
    uint32_t Old = Arg(1), New = Arg(2);
    if (Old == 0) return Null("OldPpi");
    if (New == 0) return Null("NewPpi");
    std::vector<PpiDescriptor> D = ReadDescriptorList(Memory, New, PPI_FLAG_PPI, Problem);
    if (D.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
    if (!Phase.Ppis.Reinstall(Old, D[0], Phase.Module)) {
      return Status(STATUS_NOT_FOUND,
                    fmt::format("no PPI was installed with descriptor 0x{:08X}", Old));
    }
    FireNotifications(D[0]);
    return Status(STATUS_SUCCESS, "PPI " + GuidText(D[0].Name) + " reinstalled");
  }
  uint32_t ListAddress = Arg(1);
  if (ListAddress == 0) return Null("PpiList");
  std::vector<PpiDescriptor> List = ReadDescriptorList(Memory, ListAddress, PPI_FLAG_PPI, Problem);
  if (List.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
  if (Phase.Ppis.Installed().size() + List.size() > PPI_LIMIT) {
    return Status(STATUS_OUT_OF_RESOURCES,
                  fmt::format("the PPI table is full ({} PPIs)", PPI_LIMIT));
  }
  std::string Names;
  for (const PpiDescriptor &D : List) {
    Phase.Ppis.Install(D, Phase.Module);
    FireNotifications(D);
    Names += (Names.empty() ? "" : ", ") + GuidText(D.Name);
  }
  return Status(STATUS_SUCCESS, "PPI " + Names + " installed");
}

ServiceOutcome &Call::Locate() {
  uint32_t GuidAddress = Arg(1), Instance = Arg(2), DescriptorOut = Arg(3), PpiOut = Arg(4);
  if (GuidAddress == 0) return Null("Guid");
  if (PpiOut == 0) return Null("Ppi");
  auto G = ReadGuid(Memory, GuidAddress);
  if (!G)
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("GUID at 0x{:08X} not readable", GuidAddress));
  const InstalledPpi *P = Phase.Ppis.Locate(*G, Instance);
  if (!P) {
    return Status(STATUS_NOT_FOUND,
                  Instance == 0 ? "PPI " + GuidText(*G) + " not installed"
                                : fmt::format("no instance {} of PPI {}", Instance, GuidText(*G)));
  }
  if (DescriptorOut != 0 && !Store32(DescriptorOut, P->Descriptor.Address, "PpiDescriptor"))
    return Out;
  if (!Store32(PpiOut, P->Descriptor.Pointer, "Ppi")) return Out;
  return Status(STATUS_SUCCESS, "PPI " + GuidText(*G) + " located");
}

ServiceOutcome &Call::Notify() {
  std::string Problem;
  uint32_t ListAddress = Arg(1);
  if (ListAddress == 0) return Null("NotifyList");
  std::vector<PpiDescriptor> List = ReadDescriptorList(Memory, ListAddress, 0, Problem);
  if (List.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
  for (const PpiDescriptor &D : List) {
    if ((D.Flags & PPI_FLAG_NOTIFY_TYPES) == 0) {
      return Status(STATUS_INVALID_PARAMETER,
                    fmt::format("descriptor at 0x{:08X} is not a notification (flags 0x{:08X})",
                                D.Address, D.Flags));
    }
  }
  if (Phase.Ppis.Notifications().size() + List.size() > NOTIFICATION_LIMIT) {
    return Status(STATUS_OUT_OF_RESOURCES,
                  fmt::format("the notification table is full ({})", NOTIFICATION_LIMIT));
  }
  for (const PpiDescriptor &D : List) {
    Phase.Ppis.Register(D, Phase.Module);
    // A callback on a PPI that is already there runs now.
    if (D.Flags & PPI_FLAG_NOTIFY_CALLBACK) {
      for (uint32_t I = 0;; ++I) {
        const InstalledPpi *P = Phase.Ppis.Locate(D.Name, I);
        if (!P) break;
        Out.Callbacks.push_back({D.Pointer, D.Address, P->Descriptor.Pointer, GuidText(D.Name)});
      }
    }
  }
  return Status(STATUS_SUCCESS, fmt::format("{} notification(s) registered", List.size()));
}

ServiceOutcome &Call::FindNextFile() {
  uint8_t SearchType = uint8_t(Arg(1));
  uint32_t Volume = Arg(2), HandleOut = Arg(3);
  if (Volume == 0) return Null("VolumeHandle");
  if (HandleOut == 0) return Null("FileHandle");
  uint32_t Previous = 0;
  if (!Memory.Read(HandleOut, &Previous, 4)) {
    return Fault(fmt::format("FileHandle pointer 0x{:08X} is not readable", HandleOut));
  }
  const VolumeWalk &W = Walk(Phase, Memory, Volume);
  if (!W.Problem.empty()) return Status(STATUS_NOT_FOUND, W.Problem);
  size_t Start = 0;
  if (Previous != 0) {
    auto It = W.ByAddress.find(Previous);
    if (It == W.ByAddress.end()) {
      return Status(STATUS_NOT_FOUND, fmt::format("0x{:08X} is no file of the volume", Previous));
    }
    Start = It->second + 1;
  }
  for (size_t I = Start; I < W.Files.size(); ++I) {
    bool Pad = W.Files[I].Type == FV_FILETYPE_FFS_PAD;
    if (SearchType == W.Files[I].Type || (SearchType == FILETYPE_ALL && !Pad)) {
      if (!Store32(HandleOut, W.Files[I].Address, "FileHandle")) return Out;
      return Status(STATUS_SUCCESS, fmt::format("file at 0x{:08X}", W.Files[I].Address));
    }
  }
  return Status(STATUS_NOT_FOUND, "no more files");
}

ServiceOutcome &Call::FindSectionData(uint8_t Type, uint32_t Instance, uint32_t File,
                                      uint32_t DataOut, uint32_t AuthenticationOut) {
  if (File == 0) return Null("FileHandle");
  if (DataOut == 0) return Null("SectionData");
  uint32_t Size24 = 0;
  if (!Memory.Read(File + 20, &Size24, 3) || (Size24 &= 0xFFFFFF) < FFS_HEADER_SIZE) {
    return Status(STATUS_NOT_FOUND, fmt::format("no file header at 0x{:08X}", File));
  }
  auto Bytes = Memory.Bytes(File, Size24);
  if (!Bytes) return Status(STATUS_NOT_FOUND, fmt::format("file at 0x{:08X} not readable", File));
  try {
    FlashImage F = ReadLoneFile(*Bytes, fmt::format("file at 0x{:08X}", File), true);
    for (const SectionNode &S : F.LoneFile->Sections) {
      if (S.Type != Type || Instance-- != 0) continue;
      uint32_t At = File + uint32_t(S.DataOffset);
      if (!Store32(DataOut, At, "SectionData")) return Out;
      // Nothing here is signed or checked: the authentication status is 0.
      if (AuthenticationOut != 0 && !Store32(AuthenticationOut, 0, "AuthenticationStatus"))
        return Out;
      return Status(STATUS_SUCCESS,
                    fmt::format("{} section at 0x{:08X}", SectionTypeName(Type), At));
    }
  } catch (const Error &E) {
    return Status(STATUS_NOT_FOUND, E.what());
  }
  return Status(STATUS_NOT_FOUND, fmt::format("no {} section", SectionTypeName(Type)));
}

ServiceOutcome &Call::FindFileByName() {
  uint32_t NameAddress = Arg(0), Volume = Arg(1), HandleOut = Arg(2);
  if (NameAddress == 0) return Null("FileName");
  if (Volume == 0) return Null("VolumeHandle");
  if (HandleOut == 0) return Null("FileHandle");
  auto G = ReadGuid(Memory, NameAddress);
  if (!G) {
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("GUID at 0x{:08X} not readable", NameAddress));
  }
  const VolumeWalk &W = Walk(Phase, Memory, Volume);
  if (!W.Problem.empty()) return Status(STATUS_NOT_FOUND, W.Problem);
  for (const VolumeFile &F : W.Files) {
    if (F.Name != *G || F.Type == FV_FILETYPE_FFS_PAD) continue;
    if (!Store32(HandleOut, F.Address, "FileHandle")) return Out;
    return Status(STATUS_SUCCESS, fmt::format("file {} at 0x{:08X}", GuidText(*G), F.Address));
  }
  return Status(STATUS_NOT_FOUND, "no file " + GuidText(*G));
}

ServiceOutcome &Call::GetFileInfo(uint32_t InfoSize) {
  uint32_t Handle = Arg(0), InfoOut = Arg(1);
  if (InfoOut == 0) return Null("FileInfo");
  const VolumeFile *F = FileAt(Phase, Memory, Handle);
  if (!F) {
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("0x{:08X} is no file of the phase's volumes", Handle));
  }
  uint8_t Info[FV_FILE_INFO2_SIZE] = {};
  std::copy(F->Name.Bytes.begin(), F->Name.Bytes.end(), Info);
  Info[16] = F->Type;
  uint32_t Words[3] = {FvFileAttributes(F->Attributes), F->Address + F->HeaderSize,
                       F->Size - F->HeaderSize};
  std::memcpy(Info + 20, Words, sizeof Words);
  // Info[32..35], the second form's AuthenticationStatus, stays 0.
  if (!Store(InfoOut, Info, InfoSize, "FileInfo")) return Out;
  return Status(STATUS_SUCCESS, fmt::format("file {}", GuidText(F->Name)));
}

ServiceOutcome &Call::GetVolumeInfo() {
  uint32_t Handle = Arg(0), InfoOut = Arg(1);
  if (InfoOut == 0) return Null("VolumeInfo");
  bool Known = std::find(Phase.Volumes.begin(), Phase.Volumes.end(), Handle) != Phase.Volumes.end();
  const VolumeWalk *W = Known ? &Walk(Phase, Memory, Handle) : nullptr;
  if (!W || !W->Problem.empty()) {
    return Status(STATUS_INVALID_PARAMETER,
                  W ? W->Problem : fmt::format("0x{:08X} is no volume of the phase", Handle));
  }
  uint8_t Info[FV_INFO_SIZE] = {};
  std::memcpy(Info, &W->Attributes, 4);
  std::copy(W->Format.Bytes.begin(), W->Format.Bytes.end(), Info + 4);
  std::copy(W->Name.Bytes.begin(), W->Name.Bytes.end(), Info + 20);
  std::memcpy(Info + 36, &W->Base, 4);
  std::memcpy(Info + 40, &W->Length, 8);
  if (!Store(InfoOut, Info, FV_INFO_SIZE, "VolumeInfo")) return Out;
  return Status(STATUS_SUCCESS, fmt::format("volume at 0x{:08X}", W->Base));
}

ServiceOutcome &Call::AllocatePages() {
  uint32_t Type = Arg(1), Pages = Arg(2), MemoryOut = Arg(3);
  if (MemoryOut == 0) return Null("Memory");
  if (!PageMemoryTypeAllowed(Type)) {
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("memory type {} is not one pages are allocated as", Type));
  }
  HobAllocation A = Phase.Hobs.AllocatePages(Memory, Type, Pages, true);
  // The result is an EFI_PHYSICAL_ADDRESS, 64 bits.
  uint64_t Address = A.Address;
  if (A.Status == STATUS_SUCCESS && !Store(MemoryOut, &Address, 8, "Memory")) return Out;
  return Status(A.Status, fmt::format("{} page(s) at 0x{:08X}", Pages, A.Address));
}

ServiceOutcome &Call::FreePages() {
  const uint64_t Address = Arg(1) | uint64_t(Arg(2)) << 32;
  const uint32_t Pages = Arg(3);
  const uint32_t S = Phase.Hobs.FreePages(Memory, Address, Pages);
  const std::string What = fmt::format("{} page(s) at 0x{:08X}", Pages, Address);
  switch (S) {
    case STATUS_INVALID_PARAMETER:
      return Status(S, What + (Address % PEI_PAGE_SIZE ? ": not on a page boundary"
                                                       : ": no pages, or past 4 GiB"));
    case STATUS_NOT_FOUND: return Status(S, What + ": not pages AllocatePages gave");
    case STATUS_OUT_OF_RESOURCES:
      return Status(S, What + ": no room in the HOB list to split their allocation");
    default: return Status(S, What + " freed");
  }
}

ServiceOutcome &Call::InstallPeiMemory() {
  const uint64_t Begin = Arg(1) | uint64_t(Arg(2)) << 32;
  const uint64_t Length = Arg(3) | uint64_t(Arg(4)) << 32;
  PermanentMemory &Mem = Phase.Memory;
  const std::string Range = fmt::format("0x{:X}+0x{:X}", Begin, Length);
  if (Mem.Installed) {
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("{}: permanent memory is already installed (0x{:X}+0x{:X} by {})",
                              Range, Mem.Base, Mem.Length, Mem.InstalledBy));
  }
  if (Length == 0) return Status(STATUS_INVALID_PARAMETER, Range + ": an empty range");
  if (Begin >= 0x100000000ull || Length > 0x100000000ull - Begin) {
    return Status(STATUS_INVALID_PARAMETER,
                  Range + ": it reaches past the 4 GiB an IA-32 platform addresses");
  }
  if (Mem.BoardSize == 0 || Begin < Mem.BoardBase ||
      Begin + Length > Mem.BoardBase + Mem.BoardSize) {
    return Status(STATUS_INVALID_PARAMETER,
                  Mem.BoardSize == 0
                      ? Range + ": the board has no permanent memory"
                      : fmt::format("{}: not within the board's memory 0x{:X}-0x{:X}", Range,
                                    Mem.BoardBase, Mem.BoardBase + Mem.BoardSize - 1));
  }
  // The HOB list moves to the bottom of the range once the module returns:
  // the range must hold it, and the list must take the range's HOB now.
  const HobListShape List = Phase.Hobs.Shape(Memory);
  const uint64_t Bottom = (Begin + 7) & ~uint64_t(7);
  if (!List.Problem.empty() ||
      Bottom + List.Bytes + HOB_RESOURCE_DESCRIPTOR_SIZE + PEI_PAGE_SIZE > Begin + Length) {
    return Status(STATUS_OUT_OF_RESOURCES,
                  List.Problem.empty()
                      ? fmt::format("{}: too small for the HOB list's 0x{:X} bytes and a page",
                                    Range, List.Bytes)
                      : Range + ": " + List.Problem);
  }
  HobAllocation Hob = Phase.Hobs.DescribeMemory(Memory, Begin, Length);
  if (Hob.Status != STATUS_SUCCESS) {
    return Status(Hob.Status, Range + ": no room in the HOB list for its resource descriptor");
  }
  Mem.Installed = true;
  Mem.Base = Begin;
  Mem.Length = Length;
  Mem.InstalledBy = Phase.Module;
  return Status(STATUS_SUCCESS, fmt::format("{} installed, its resource descriptor HOB at 0x{:08X}",
                                            Range, Hob.Address));
}

ServiceOutcome &Call::RegisterForShadow() {
  const uint32_t Handle = Arg(0);
  const VolumeFile *F = Handle == 0 ? nullptr : FileAt(Phase, Memory, Handle);
  if (!F || (F->Type != FV_FILETYPE_PEIM && F->Type != FV_FILETYPE_COMBINED_PEIM_DRIVER)) {
    return Status(STATUS_NOT_FOUND,
                  fmt::format("0x{:08X} is no PEIM file of the phase's volumes", Handle));
  }
  for (const ShadowRequest &R : Phase.Shadows) {
    if (R.FileHandle == Handle) {
      return Status(
          STATUS_ALREADY_STARTED,
          fmt::format("the file at 0x{:08X} was registered before, by {}", Handle, R.RegisteredBy));
    }
  }
  Phase.Shadows.push_back({Handle, Phase.Module, false});
  return Status(STATUS_SUCCESS,
                fmt::format("file at 0x{:08X} runs again from permanent memory", Handle));
}

ServiceOutcome &Call::ReportStatusCode() {
  StatusCodeReport R{Phase.Module, Arg(1), Arg(2), Arg(3), ""};
  if (uint32_t Caller = Arg(4); Caller != 0) {
    auto G = ReadGuid(Memory, Caller);
    R.CallerId = G ? GuidText(*G) : fmt::format("(unreadable GUID at 0x{:08X})", Caller);
  }
  if (Phase.StatusCodes.size() < STATUS_CODE_LIMIT) {
    Phase.StatusCodes.push_back(R);
  } else {
    ++Phase.StatusCodesLeftOut;
  }
  return Status(STATUS_SUCCESS, fmt::format("type 0x{:08X} value 0x{:08X} instance {}", R.Type,
                                            R.Value, R.Instance));
}

ServiceOutcome Call::Run() {
  const PeiServiceInfo &Info = SERVICES[Index];
  if (Info.TakesServices) {
    uint32_t Services = Arg(0);
    if (Out.Fault) return Out;
    if (Services != Phase.ServicesPointer && Services == Phase.ServicesPointerBefore) {
      Fault(fmt::format(
          "called with PeiServices 0x{:08X}, the pointer of temporary RAM; since the switch to "
          "permanent memory it is 0x{:08X}",
          Services, Phase.ServicesPointer));
      return Out;
    }
    if (Services != Phase.ServicesPointer) {
      Fault(fmt::format("called with PeiServices 0x{:08X}, not the 0x{:08X} the entry received",
                        Services, Phase.ServicesPointer));
      return Out;
    }
  }
  if (!Info.Modelled) {
    Out.Unsupported = true;
    // Named once per service and module: a module calling one in a loop
    // adds no line per call (the service log counts the calls).
    std::string Line = fmt::format("{} (table entry {}) by {}", Info.Name, Index,
                                   Phase.Module.empty() ? "the caller" : Phase.Module);
    if (std::find(Phase.Unsupported.begin(), Phase.Unsupported.end(), Line) ==
        Phase.Unsupported.end())
      Phase.Unsupported.push_back(std::move(Line));
    Status(STATUS_UNSUPPORTED, "not modelled");
    return Out;
  }
  switch (static_cast<PeiService>(Index)) {
    case PeiService::InstallPpi: Install(false); break;
    case PeiService::ReInstallPpi: Install(true); break;
    case PeiService::LocatePpi: Locate(); break;
    case PeiService::NotifyPpi: Notify(); break;
    case PeiService::GetBootMode: {
      // The platform's one rule (sim/boot_mode.h): NULL refused, otherwise
      // the mode stored even when the status is an error.
      const uint32_t BootModeOut = Arg(1);
      const sim::BootModeAnswer A =
          sim::AnswerGetBootMode(BootModeOut == 0, Phase.BootMode, Phase.BootModeStatus);
      if (!A.Stores) {
        Status(A.Status, "BootMode is NULL");
      } else if (Store32(BootModeOut, A.Mode, "BootMode")) {
        Status(A.Status, fmt::format("boot mode 0x{:X}", A.Mode));
      } else {
        break;
      }
      Out.Device = sim::BootModeRecord(A);
      break;
    }
    case PeiService::SetBootMode:
      Phase.BootMode = Arg(1);
      Phase.Hobs.SetBootMode(Memory, Phase.BootMode);
      Status(STATUS_SUCCESS, fmt::format("boot mode 0x{:X}", Phase.BootMode));
      break;
    case PeiService::GetHobList:
      if (uint32_t HobListOut = Arg(1); HobListOut == 0) {
        Null("HobList");
      } else if (Store32(HobListOut, Phase.Hobs.Phit(), "HobList")) {
        Status(STATUS_SUCCESS);
      }
      break;
    case PeiService::CreateHob: {
      uint16_t Type = uint16_t(Arg(1)), Length = uint16_t(Arg(2));
      uint32_t HobOut = Arg(3);
      if (HobOut == 0) {
        Null("Hob");
        break;
      }
      HobAllocation A = Phase.Hobs.Create(Memory, Type, Length);
      if (A.Status == STATUS_SUCCESS && !Store32(HobOut, A.Address, "Hob")) break;
      Status(A.Status, fmt::format("type 0x{:04X}, {} bytes", Type, Length));
      break;
    }
    case PeiService::FfsFindNextVolume: {
      uint32_t Instance = Arg(1), HandleOut = Arg(2);
      if (HandleOut == 0) {
        Null("VolumeHandle");
      } else if (Instance >= Phase.Volumes.size()) {
        Status(STATUS_NOT_FOUND, fmt::format("no volume {}", Instance));
      } else if (Store32(HandleOut, Phase.Volumes[Instance], "VolumeHandle")) {
        Status(STATUS_SUCCESS, fmt::format("volume at 0x{:08X}", Phase.Volumes[Instance]));
      }
      break;
    }
    case PeiService::FfsFindNextFile: FindNextFile(); break;
    case PeiService::FfsFindSectionData:
      FindSectionData(uint8_t(Arg(1)), 0, Arg(2), Arg(3), 0);
      break;
    case PeiService::FindSectionData3: {
      uint8_t Type = uint8_t(Arg(1));
      uint32_t Instance = Arg(2), File = Arg(3), DataOut = Arg(4), AuthenticationOut = Arg(5);
      if (AuthenticationOut == 0) {
        Null("AuthenticationStatus");
        break;
      }
      FindSectionData(Type, Instance, File, DataOut, AuthenticationOut);
      break;
    }
    case PeiService::FfsFindFileByName: FindFileByName(); break;
    case PeiService::FfsGetFileInfo: GetFileInfo(FV_FILE_INFO_SIZE); break;
    case PeiService::FfsGetFileInfo2: GetFileInfo(FV_FILE_INFO2_SIZE); break;
    case PeiService::FfsGetVolumeInfo: GetVolumeInfo(); break;
    case PeiService::AllocatePages: AllocatePages(); break;
    case PeiService::FreePages: FreePages(); break;
    case PeiService::InstallPeiMemory: InstallPeiMemory(); break;
    case PeiService::RegisterForShadow: RegisterForShadow(); break;
    case PeiService::AllocatePool: {
      uint32_t Size = Arg(1), BufferOut = Arg(2);
      if (BufferOut == 0) {
        Null("Buffer");
        break;
      }
      HobAllocation A = Phase.Hobs.AllocatePool(Memory, Size);
      if (A.Status == STATUS_SUCCESS && !Store32(BufferOut, A.Address, "Buffer")) break;
      Status(A.Status, fmt::format("{} bytes at 0x{:08X}", Size, A.Address));
      break;
    }
    case PeiService::CopyMem: {
      uint32_t Destination = Arg(0), Source = Arg(1), Length = Arg(2);
      if (Length > MAX_COPY_BYTES) {
        Fault(fmt::format("{} bytes, more than the pre-memory platform holds", Length));
        break;
      }
      auto Bytes = Memory.Bytes(Source, Length);
      if (!Bytes) {
        Fault(fmt::format("source 0x{:08X}+{} is not readable ({})", Source, Length,
                          Memory.Where(Source)));
      } else if (Length != 0 && !Memory.Write(Destination, Bytes->data(), Length)) {
        Fault(fmt::format("destination 0x{:08X}+{} is not writable ({})", Destination, Length,
                          Memory.Where(Destination)));
      } else {
        Status(STATUS_SUCCESS, fmt::format("{} bytes", Length));
      }
      break;
    }
    case PeiService::SetMem: {
      uint32_t Buffer = Arg(0), Size = Arg(1);
      uint8_t Value = uint8_t(Arg(2));
      if (Size > MAX_COPY_BYTES) {
        Fault(fmt::format("{} bytes, more than the pre-memory platform holds", Size));
        break;
      }
      std::vector<uint8_t> Fill(Size, Value);
      if (Size != 0 && !Memory.Write(Buffer, Fill.data(), Size)) {
        Fault(fmt::format("buffer 0x{:08X}+{} is not writable ({})", Buffer, Size,
                          Memory.Where(Buffer)));
      } else {
        Status(STATUS_SUCCESS, fmt::format("{} bytes of 0x{:02X}", Size, Value));
      }
      break;
    }
    case PeiService::ReportStatusCode: ReportStatusCode(); break;
    case PeiService::ResetSystem:
      Phase.ResetBy = Phase.Module;
      Out.Stop = true;
      Status(STATUS_SUCCESS, "the platform resets");
      break;
    case PeiService::ResetSystem2: {
      static const char *const Types[] = {"cold", "warm", "shutdown", "platform-specific"};
      uint32_t Type = Arg(0), ResetStatus = Arg(1);
      Phase.ResetBy = Phase.Module;
      Out.Stop = true;
      Status(STATUS_SUCCESS,
             fmt::format("the platform resets ({}, status 0x{:08X})",
                         Type < std::size(Types) ? Types[Type] : "an unknown type", ResetStatus));
      break;
    }
    default: break;
  }
  return Out;
}

}  // namespace

bool PageMemoryTypeAllowed(uint32_t MemoryType) {
  // Reserved, loader code and data, boot and runtime services code and
  // data, ACPI reclaim and NVS.
  switch (MemoryType) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10: return true;
    default: return false;
  }
}

const PeiServiceInfo &ServiceInfo(uint32_t Index) {
  // Static because a reference to it is returned. It gives the report something to print for an
  // index that has no table entry.
  static const PeiServiceInfo Later{"a service past the table", false, true};
  return Index < PEI_SERVICE_COUNT ? SERVICES[Index] : Later;
}

ServiceOutcome CallService(PeiPhase &Phase, GuestMemory &Memory, uint32_t Index,
                           const std::function<std::optional<uint32_t>(uint32_t)> &Arg) {
  // A fault instead of a status, since a call through a slot beyond the table has no service to
  // answer it. Nothing is added to Phase.Calls.
  if (Index >= PEI_SERVICE_COUNT) {
    ServiceOutcome O;
    O.Fault = fmt::format("call through entry {} of the services table, past its {} entries", Index,
                          PEI_SERVICE_COUNT);
    return O;
  }
  return Call(Phase, Memory, Index, Arg).Run();
}

// Reads consecutive descriptors up to and including the one flagged as the last. It is all or
// nothing: one unreadable entry, unreadable GUID or missing flag gives an empty list and a text in
// Problem, even if earlier entries were good.
std::vector<PpiDescriptor> ReadDescriptorList(GuestMemory &Memory, uint32_t Address,
                                              uint32_t RequiredFlags, std::string &Problem) {
  std::vector<PpiDescriptor> Out;
  for (uint32_t I = 0; I < MAX_DESCRIPTORS; ++I) {
    uint32_t At = Address + I * PPI_DESCRIPTOR_SIZE;
    // Three 32-bit words in guest order: the flags, the address of the GUID and the PPI or notify
    // function pointer.
    uint32_t Raw[3];
    if (!Memory.Read(At, Raw, sizeof Raw)) {
      Problem = fmt::format("descriptor at 0x{:08X} is not readable ({})", At, Memory.Where(At));
      return {};
    }
    PpiDescriptor D{At, Raw[0], {}, Raw[2]};
    auto G = ReadGuid(Memory, Raw[1]);
    if (!G) {
      Problem = fmt::format("descriptor at 0x{:08X}: its GUID pointer 0x{:08X} is not readable", At,
                            Raw[1]);
      return {};
    }
    D.Name = *G;
    // Every required bit must be set. With 0 required the test always passes, which is how
    // NotifyPpi accepts both kinds of notification.
    if ((D.Flags & RequiredFlags) != RequiredFlags) {
      Problem = fmt::format("descriptor at 0x{:08X}: flags 0x{:08X} lack 0x{:08X}", At, D.Flags,
                            RequiredFlags);
      return {};
    }
    Out.push_back(D);
    // The end flag sits on the last real descriptor, not on an empty one after it, so the entry is
    // stored before the flag is tested.
    if (D.Flags & PPI_FLAG_TERMINATE_LIST) return Out;
  }
  Problem = fmt::format("the descriptor list at 0x{:08X} has no TERMINATE_LIST within {} entries",
                        Address, MAX_DESCRIPTORS);
  return {};
}

}  // namespace pulsetrail::emu
