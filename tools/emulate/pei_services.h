// The PEI services a dispatching run offers, served by host code: the IA-32
// layout of the EFI_PEI_SERVICES table, and one handler per service over
// the state of the PEI phase (PPIs, boot mode, HOB list, volumes). The
// machine traps a call, hands the argument slots here, and sets EAX from
// the outcome; notify callbacks the outcome asks for are run by the machine
// before the service returns to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/access.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/hob_list.h"
#include "tools/emulate/ppi_database.h"

namespace pulsetrail::emu {

// Entries of the table after its 24-byte header, 4 bytes each. CpuIo and
// PciCfg are pointers to PPIs, not functions.
enum class PeiService : uint8_t {
  InstallPpi,
  ReInstallPpi,
  LocatePpi,
  NotifyPpi,
  GetBootMode,
  SetBootMode,
  GetHobList,
  CreateHob,
  FfsFindNextVolume,
  FfsFindNextFile,
  FfsFindSectionData,
  InstallPeiMemory,
  AllocatePages,
  AllocatePool,
  CopyMem,
  SetMem,
  ReportStatusCode,
  ResetSystem,
  CpuIo,
  PciCfg,
  FfsFindFileByName,
  FfsGetFileInfo,
  FfsGetVolumeInfo,
  RegisterForShadow,
  FindSectionData3,
  FfsGetFileInfo2,
  ResetSystem2,
  FreePages,
};
constexpr uint32_t PEI_SERVICE_COUNT = 28;
constexpr uint32_t PEI_TABLE_HEADER_SIZE = 24;
constexpr uint32_t PEI_SERVICES_TABLE_SIZE = PEI_TABLE_HEADER_SIZE + 4 * PEI_SERVICE_COUNT;
constexpr uint64_t PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"
constexpr uint32_t PEI_SERVICES_REVISION = 0x00010046;              // 1.70
static_assert(PEI_SERVICES_TABLE_SIZE == 136, "the IA-32 table: header and 28 pointers");

// EFI_FV_FILE_INFO (FfsGetFileInfo) and EFI_FV_FILE_INFO2 as laid out for
// IA-32: FileName, FileType (UINT8), FileAttributes (UINT32), Buffer,
// BufferSize, and for the second AuthenticationStatus.
constexpr uint32_t FV_FILE_INFO_SIZE = 32;
constexpr uint32_t FV_FILE_INFO2_SIZE = 36;
// EFI_FV_INFO (FfsGetVolumeInfo): FvAttributes, FvFormat, FvName, FvStart,
// then the UINT64 FvSize on its 8-byte boundary.
constexpr uint32_t FV_INFO_SIZE = 48;
constexpr uint32_t FV_FILE_ATTRIB_FIXED = 0x00000100;
constexpr uint32_t FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;
// The memory types AllocatePages accepts; the others (conventional,
// unusable, MMIO, ...) are refused.
bool PageMemoryTypeAllowed(uint32_t MemoryType);

struct PeiServiceInfo {
  const char *Name;
  bool Modelled;       // served here; otherwise EFI_UNSUPPORTED and named
  bool TakesServices;  // the first argument is PeiServices (not for CopyMem, SetMem)
};
const PeiServiceInfo &ServiceInfo(uint32_t Index);
constexpr uint32_t ServiceOffset(PeiService S) {
  return PEI_TABLE_HEADER_SIZE + 4 * static_cast<uint32_t>(S);
}
static_assert(ServiceOffset(PeiService::GetBootMode) == 40, "GetBootMode at byte 40");
static_assert(ServiceOffset(PeiService::FreePages) + 4 == PEI_SERVICES_TABLE_SIZE, "table end");

// A status code a module reported.
struct StatusCodeReport {
  std::string Module;
  uint32_t Type = 0, Value = 0, Instance = 0;
  std::string CallerId;  // GUID text, "" for none
};

// One file of a volume as the services hand it out.
struct VolumeFile {
  uint32_t Address = 0;  // of the FFS header: the file handle
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  Guid Name;
  uint32_t HeaderSize = 24;
  uint32_t Size = 0;  // header included
};

// A volume walked once, on its first use, and kept: the services look files
// up by handle without reading the volume again.
struct VolumeWalk {
  std::string Problem;  // the volume could not be read; no files
  uint32_t Base = 0;
  uint64_t Length = 0;
  uint32_t Attributes = 0;
  Guid Format, Name;
  std::vector<VolumeFile> Files;
  std::map<uint32_t, size_t> ByAddress;  // file handle -> index in Files
};

// One service call, for the report.
struct ServiceCall {
  std::string Module;
  uint32_t Index = 0;
  uint32_t Status = 0;
  std::string Detail;    // "PPI 7A3F... installed", ...
  uint64_t Tick = 0;     // the virtual counter at the first call (set by the machine's caller)
  uint64_t Repeats = 1;  // consecutive calls with the same module, service, result and detail
};

// Permanent memory: the range the board has (what a memory-init module may
// install) and what a module installed with InstallPeiMemory. The phase
// switches to it once that module has returned.
struct PermanentMemory {
  uint64_t BoardBase = 0, BoardSize = 0;  // BoardSize 0: the board has none
  bool Installed = false;
  uint64_t Base = 0, Length = 0;  // as installed
  std::string InstalledBy;
  uint64_t InstalledAt = 0;  // the counter at the install
  bool Switched = false;     // the HOB list moved there, the memory PPI published
};

// A PEIM that asked RegisterForShadow to be run again from permanent memory.
struct ShadowRequest {
  uint32_t FileHandle = 0;
  std::string RegisteredBy;  // the module that called
  bool Done = false;         // its second run was made, or refused
};

// The most entries the service log of a phase keeps; calls past it are
// counted, not kept.
constexpr size_t SERVICE_LOG_LIMIT = 10'000;

// The most status codes a phase keeps; reports past it are counted.
constexpr size_t STATUS_CODE_LIMIT = 10'000;

// What a PEI phase holds between and during module calls.
struct PeiPhase {
  uint32_t ServicesPointer = 0;  // the PeiServices every call must pass
  // The one calls passed before the switch to permanent memory moved it
  // (0 until then), so that a call still passing it is named as such.
  uint32_t ServicesPointerBefore = 0;
  uint32_t BootMode = 0;
  uint32_t BootModeStatus = 0;  // what GetBootMode returns (a failure, for tests)
  PpiDatabase Ppis;
  HobList Hobs;
  std::vector<uint32_t> Volumes;              // base addresses, in FfsFindNextVolume order
  std::map<uint32_t, VolumeWalk> Walks;       // by base address, filled on first use
  std::string Module;                         // the module running, for the records
  std::vector<StatusCodeReport> StatusCodes;  // at most STATUS_CODE_LIMIT
  uint64_t StatusCodesLeftOut = 0;
  std::vector<ServiceCall> Calls;  // at most SERVICE_LOG_LIMIT entries
  size_t CallsFloor = 0;           // entries before it belong to an earlier call: never folded into
  uint64_t CallsLeftOut = 0;       // calls past the limit, not kept
  std::vector<std::string> Unsupported;  // "FfsGetFileInfo (table entry 21) by hello", once each
  PermanentMemory Memory;
  std::vector<ShadowRequest> Shadows;  // in the order they registered
  std::optional<std::string> ResetBy;  // ResetSystem was called by this module
  // Dispatch-time notifications that fired during the current module, run
  // when it returns.
  // At most NOTIFICATION_LIMIT wait; the ones past it are counted, not run.
  std::vector<Notification> PendingDispatchNotifies;
  uint64_t DispatchNotifiesDropped = 0;
};

// A callback the machine must run (cdecl, 3 arguments: PeiServices, the
// notify descriptor, the PPI) before the service returns.
struct NotifyCall {
  uint32_t Function = 0;
  uint32_t Descriptor = 0;
  uint32_t Ppi = 0;
  std::string Name;  // for messages
};

struct ServiceOutcome {
  uint32_t Status = STATUS_SUCCESS;  // EAX; CopyMem and SetMem return nothing
  bool Unsupported = false;
  bool Stop = false;                 // ResetSystem: the run ends here
  std::optional<std::string> Fault;  // a call no real core would survive
  std::vector<NotifyCall> Callbacks;
  // A record for the call's device log (GetBootMode's answer), stamped by
  // the machine.
  std::optional<sim::Access> Device;
};

// Adds a call to the phase's service log: folded into the last entry when it
// repeats it, counted in CallsLeftOut when the log is full.
void LogServiceCall(PeiPhase &Phase, ServiceCall Call);

// Serves table entry Index. Arg(N) is the N-th 4-byte argument slot (0:
// the first argument), empty when the stack there cannot be read.
ServiceOutcome CallService(PeiPhase &Phase, GuestMemory &Memory, uint32_t Index,
                           const std::function<std::optional<uint32_t>(uint32_t)> &Arg);

// Reads a descriptor list (InstallPpi, NotifyPpi): descriptors of 12 bytes
// up to the one with TERMINATE_LIST. Empty and Problem set when it cannot be
// read, a descriptor lacks RequiredFlags, or the list runs past 64 entries.
std::vector<PpiDescriptor> ReadDescriptorList(GuestMemory &Memory, uint32_t Address,
                                              uint32_t RequiredFlags, std::string &Problem);

}  // namespace pulsetrail::emu
