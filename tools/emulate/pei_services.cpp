#include "tools/emulate/pei_services.h"

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t MAX_DESCRIPTORS = 64;
constexpr uint32_t MAX_VOLUME_BYTES = 16u << 20;
constexpr uint32_t MAX_COPY_BYTES = 16u << 20;
constexpr uint8_t FILETYPE_ALL = 0x00;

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
    {"InstallPeiMemory", false, true},
    {"AllocatePages", true, true},
    {"AllocatePool", true, true},
    {"CopyMem", true, false},
    {"SetMem", true, false},
    {"ReportStatusCode", true, true},
    {"ResetSystem", true, true},
    {"CpuIo", false, true},
    {"PciCfg", false, true},
    {"FfsFindFileByName", false, true},
    {"FfsGetFileInfo", false, true},
    {"FfsGetVolumeInfo", false, true},
    {"RegisterForShadow", false, true},
    {"FindSectionData3", false, true},
    {"FfsGetFileInfo2", false, true},
    {"ResetSystem2", false, true},
    {"FreePages", false, true},
};

std::optional<Guid> ReadGuid(GuestMemory &M, uint32_t Address) {
  Guid G;
  if (!M.Read(Address, G.Bytes.data(), 16)) return std::nullopt;
  return G;
}

struct VolumeFile {
  uint32_t Address;
  uint8_t Type;
};

// The files of the volume at Base as the file system lists them (pad files
// included); Problem set when the volume cannot be read.
std::vector<VolumeFile> FilesOf(GuestMemory &M, uint32_t Base, std::string &Problem) {
  uint64_t Length = 0;
  if (!M.Read(Base + 32, &Length, 8)) {
    Problem = fmt::format("no volume header at 0x{:08X} ({})", Base, M.Where(Base));
    return {};
  }
  if (Length > MAX_VOLUME_BYTES) Length = MAX_VOLUME_BYTES;
  auto Bytes = M.Bytes(Base, uint32_t(Length));
  if (!Bytes) {
    Problem =
        fmt::format("the volume at 0x{:08X} is not readable for its 0x{:X} bytes", Base, Length);
    return {};
  }
  std::vector<VolumeFile> Out;
  try {
    FlashImage Fv = ReadLoneVolume(*Bytes, fmt::format("volume at 0x{:08X}", Base), Base);
    for (const FileNode &F : Fv.Volumes[0].Files) {
      // Deleted and not yet valid files are not there for a PEIM.
      if (*FfsStateProblem(F.StateBits)) continue;
      Out.push_back({Base + uint32_t(F.Offset), F.Type});
    }
  } catch (const Error &E) {
    Problem = E.what();
  }
  return Out;
}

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
    Phase.Calls.push_back({Phase.Module, Index, S, std::move(Detail)});
    return Out;
  }
  ServiceOutcome &Fault(const std::string &What) {
    Out.Fault = fmt::format("{}: {}", SERVICES[Index].Name, What);
    return Out;
  }
  // Output pointers must be writable: a real core would write there and
  // carry on, so a wrong one is a fault of the caller, shown at once.
  bool Store32(uint32_t Address, uint32_t V, const char *What) {
    if (Memory.Write32(Address, V)) return true;
    Fault(fmt::format("{} pointer 0x{:08X} is not writable memory ({})", What, Address,
                      Memory.Where(Address)));
    return false;
  }

  ServiceOutcome &Install(bool Re);
  ServiceOutcome &Locate();
  ServiceOutcome &Notify();
  ServiceOutcome &FindNextFile();
  ServiceOutcome &FindSectionData();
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
    Phase.PendingDispatchNotifies.push_back(N);
  }
}

ServiceOutcome &Call::Install(bool Re) {
  std::string Problem;
  if (Re) {
    uint32_t Old = Arg(1), New = Arg(2);
    std::vector<PpiDescriptor> D = ReadDescriptorList(Memory, New, PPI_FLAG_PPI, Problem);
    if (D.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
    if (!Phase.Ppis.Reinstall(Old, D[0], Phase.Module)) {
      return Status(STATUS_NOT_FOUND,
                    fmt::format("no PPI was installed with descriptor 0x{:08X}", Old));
    }
    FireNotifications(D[0]);
    return Status(STATUS_SUCCESS, "PPI " + GuidText(D[0].Name) + " reinstalled");
  }
  std::vector<PpiDescriptor> List = ReadDescriptorList(Memory, Arg(1), PPI_FLAG_PPI, Problem);
  if (List.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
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
  auto G = ReadGuid(Memory, GuidAddress);
  if (!G)
    return Status(STATUS_INVALID_PARAMETER,
                  fmt::format("GUID at 0x{:08X} not readable", GuidAddress));
  const InstalledPpi *P = Phase.Ppis.Locate(*G, Instance);
  if (!P) return Status(STATUS_NOT_FOUND, "PPI " + GuidText(*G) + " not installed");
  if (DescriptorOut != 0 && !Store32(DescriptorOut, P->Descriptor.Address, "PpiDescriptor"))
    return Out;
  if (PpiOut == 0) return Status(STATUS_INVALID_PARAMETER, "no Ppi pointer");
  if (!Store32(PpiOut, P->Descriptor.Pointer, "Ppi")) return Out;
  return Status(STATUS_SUCCESS, "PPI " + GuidText(*G) + " located");
}

ServiceOutcome &Call::Notify() {
  std::string Problem;
  std::vector<PpiDescriptor> List = ReadDescriptorList(Memory, Arg(1), 0, Problem);
  if (List.empty()) return Status(STATUS_INVALID_PARAMETER, Problem);
  for (const PpiDescriptor &D : List) {
    if ((D.Flags & PPI_FLAG_NOTIFY_TYPES) == 0) {
      return Status(STATUS_INVALID_PARAMETER,
                    fmt::format("descriptor at 0x{:08X} is not a notification (flags 0x{:08X})",
                                D.Address, D.Flags));
    }
  }
  for (const PpiDescriptor &D : List) {
    Phase.Ppis.Register(D, Phase.Module);
    // A callback on a PPI that is already there runs now.
    if (D.Flags & PPI_FLAG_NOTIFY_CALLBACK) {
      for (const InstalledPpi &P : Phase.Ppis.Installed()) {
        if (P.Descriptor.Name == D.Name) {
          Out.Callbacks.push_back({D.Pointer, D.Address, P.Descriptor.Pointer, GuidText(D.Name)});
        }
      }
    }
  }
  return Status(STATUS_SUCCESS, fmt::format("{} notification(s) registered", List.size()));
}

ServiceOutcome &Call::FindNextFile() {
  uint8_t SearchType = uint8_t(Arg(1));
  uint32_t Volume = Arg(2), HandleOut = Arg(3);
  uint32_t Previous = 0;
  if (!Memory.Read(HandleOut, &Previous, 4)) {
    return Fault(fmt::format("FileHandle pointer 0x{:08X} is not readable", HandleOut));
  }
  std::string Problem;
  std::vector<VolumeFile> Files = FilesOf(Memory, Volume, Problem);
  if (!Problem.empty()) return Status(STATUS_NOT_FOUND, Problem);
  size_t Start = 0;
  if (Previous != 0) {
    while (Start < Files.size() && Files[Start].Address != Previous) ++Start;
    if (Start == Files.size()) {
      return Status(STATUS_NOT_FOUND, fmt::format("0x{:08X} is no file of the volume", Previous));
    }
    ++Start;
  }
  for (size_t I = Start; I < Files.size(); ++I) {
    bool Pad = Files[I].Type == FV_FILETYPE_FFS_PAD;
    if (SearchType == Files[I].Type || (SearchType == FILETYPE_ALL && !Pad)) {
      if (!Store32(HandleOut, Files[I].Address, "FileHandle")) return Out;
      return Status(STATUS_SUCCESS, fmt::format("file at 0x{:08X}", Files[I].Address));
    }
  }
  return Status(STATUS_NOT_FOUND, "no more files");
}

ServiceOutcome &Call::FindSectionData() {
  uint8_t Type = uint8_t(Arg(1));
  uint32_t File = Arg(2), DataOut = Arg(3);
  uint32_t Size24 = 0;
  if (!Memory.Read(File + 20, &Size24, 3) || (Size24 &= 0xFFFFFF) < FFS_HEADER_SIZE) {
    return Status(STATUS_NOT_FOUND, fmt::format("no file header at 0x{:08X}", File));
  }
  auto Bytes = Memory.Bytes(File, Size24);
  if (!Bytes) return Status(STATUS_NOT_FOUND, fmt::format("file at 0x{:08X} not readable", File));
  try {
    FlashImage F = ReadLoneFile(*Bytes, fmt::format("file at 0x{:08X}", File), true);
    for (const SectionNode &S : F.LoneFile->Sections) {
      if (S.Type == Type) {
        uint32_t At = File + uint32_t(S.DataOffset);
        if (!Store32(DataOut, At, "SectionData")) return Out;
        return Status(STATUS_SUCCESS,
                      fmt::format("{} section at 0x{:08X}", SectionTypeName(Type), At));
      }
    }
  } catch (const Error &E) {
    return Status(STATUS_NOT_FOUND, E.what());
  }
  return Status(STATUS_NOT_FOUND, fmt::format("no {} section", SectionTypeName(Type)));
}

ServiceOutcome &Call::ReportStatusCode() {
  StatusCodeReport R{Phase.Module, Arg(1), Arg(2), Arg(3), ""};
  if (uint32_t Caller = Arg(4); Caller != 0) {
    auto G = ReadGuid(Memory, Caller);
    R.CallerId = G ? GuidText(*G) : fmt::format("(unreadable GUID at 0x{:08X})", Caller);
  }
  Phase.StatusCodes.push_back(R);
  return Status(STATUS_SUCCESS, fmt::format("type 0x{:08X} value 0x{:08X} instance {}", R.Type,
                                            R.Value, R.Instance));
}

ServiceOutcome Call::Run() {
  const PeiServiceInfo &Info = SERVICES[Index];
  if (Info.TakesServices) {
    uint32_t Services = Arg(0);
    if (Out.Fault) return Out;
    if (Services != Phase.ServicesPointer) {
      Fault(fmt::format("called with PeiServices 0x{:08X}, not the 0x{:08X} the entry received",
                        Services, Phase.ServicesPointer));
      return Out;
    }
  }
  if (!Info.Modelled) {
    Out.Unsupported = true;
    Phase.Unsupported.push_back(fmt::format("{} (table entry {}) by {}", Info.Name, Index,
                                            Phase.Module.empty() ? "the caller" : Phase.Module));
    Status(STATUS_UNSUPPORTED, "not modelled");
    return Out;
  }
  switch (static_cast<PeiService>(Index)) {
    case PeiService::InstallPpi: Install(false); break;
    case PeiService::ReInstallPpi: Install(true); break;
    case PeiService::LocatePpi: Locate(); break;
    case PeiService::NotifyPpi: Notify(); break;
    case PeiService::GetBootMode:
      // The mode is stored even when the status is an error, so that a
      // caller which ignores the status would be seen acting on it.
      if (Store32(Arg(1), Phase.BootMode, "BootMode")) {
        Status(Phase.BootModeStatus, fmt::format("boot mode 0x{:X}", Phase.BootMode));
      }
      break;
    case PeiService::SetBootMode:
      Phase.BootMode = Arg(1);
      Phase.Hobs.SetBootMode(Memory, Phase.BootMode);
      Status(STATUS_SUCCESS, fmt::format("boot mode 0x{:X}", Phase.BootMode));
      break;
    case PeiService::GetHobList:
      if (Store32(Arg(1), Phase.Hobs.Phit(), "HobList")) Status(STATUS_SUCCESS);
      break;
    case PeiService::CreateHob: {
      uint16_t Type = uint16_t(Arg(1)), Length = uint16_t(Arg(2));
      HobAllocation A = Phase.Hobs.Create(Memory, Type, Length);
      if (A.Status == STATUS_SUCCESS && !Store32(Arg(3), A.Address, "Hob")) break;
      Status(A.Status, fmt::format("type 0x{:04X}, {} bytes", Type, Length));
      break;
    }
    case PeiService::FfsFindNextVolume: {
      uint32_t Instance = Arg(1);
      if (Instance >= Phase.Volumes.size()) {
        Status(STATUS_NOT_FOUND, fmt::format("no volume {}", Instance));
      } else if (Store32(Arg(2), Phase.Volumes[Instance], "VolumeHandle")) {
        Status(STATUS_SUCCESS, fmt::format("volume at 0x{:08X}", Phase.Volumes[Instance]));
      }
      break;
    }
    case PeiService::FfsFindNextFile: FindNextFile(); break;
    case PeiService::FfsFindSectionData: FindSectionData(); break;
    case PeiService::AllocatePages: {
      uint32_t Type = Arg(1), Pages = Arg(2), MemoryOut = Arg(3);
      HobAllocation A = Phase.Hobs.AllocatePages(Memory, Type, Pages);
      // The result is an EFI_PHYSICAL_ADDRESS, 64 bits.
      if (A.Status == STATUS_SUCCESS && !Memory.Write64(MemoryOut, A.Address)) {
        Fault(fmt::format("Memory pointer 0x{:08X} is not writable memory ({})", MemoryOut,
                          Memory.Where(MemoryOut)));
        break;
      }
      Status(A.Status, fmt::format("{} page(s) at 0x{:08X}", Pages, A.Address));
      break;
    }
    case PeiService::AllocatePool: {
      uint32_t Size = Arg(1);
      HobAllocation A = Phase.Hobs.AllocatePool(Memory, Size);
      if (A.Status == STATUS_SUCCESS && !Store32(Arg(2), A.Address, "Buffer")) break;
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
    default: break;
  }
  return Out;
}

}  // namespace

const PeiServiceInfo &ServiceInfo(uint32_t Index) {
  static const PeiServiceInfo Later{"a service past the table", false, true};
  return Index < PEI_SERVICE_COUNT ? SERVICES[Index] : Later;
}

ServiceOutcome CallService(PeiPhase &Phase, GuestMemory &Memory, uint32_t Index,
                           const std::function<std::optional<uint32_t>(uint32_t)> &Arg) {
  if (Index >= PEI_SERVICE_COUNT) {
    ServiceOutcome O;
    O.Fault = fmt::format("call through entry {} of the services table, past its {} entries", Index,
                          PEI_SERVICE_COUNT);
    return O;
  }
  return Call(Phase, Memory, Index, Arg).Run();
}

std::vector<PpiDescriptor> ReadDescriptorList(GuestMemory &Memory, uint32_t Address,
                                              uint32_t RequiredFlags, std::string &Problem) {
  std::vector<PpiDescriptor> Out;
  for (uint32_t I = 0; I < MAX_DESCRIPTORS; ++I) {
    uint32_t At = Address + I * PPI_DESCRIPTOR_SIZE;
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
    if ((D.Flags & RequiredFlags) != RequiredFlags) {
      Problem = fmt::format("descriptor at 0x{:08X}: flags 0x{:08X} lack 0x{:08X}", At, D.Flags,
                            RequiredFlags);
      return {};
    }
    Out.push_back(D);
    if (D.Flags & PPI_FLAG_TERMINATE_LIST) return Out;
  }
  Problem = fmt::format("the descriptor list at 0x{:08X} has no TERMINATE_LIST within {} entries",
                        Address, MAX_DESCRIPTORS);
  return {};
}

}  // namespace pulsetrail::emu
