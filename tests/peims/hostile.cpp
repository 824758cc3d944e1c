// Test PEIM: misuses the PEI services in the way the boot mode picks, as a
// broken module might, to show that a dispatching run stays bounded:
//   0  registers two dispatch notifications on its own PPI, whose callback
//      is slow, then installs that PPI many times: a storm of notifications
//   1  installs its PPI over and over, never returning
//   2  alternates two services forever: a flood of calls that do not fold
//   3  registers an install notification whose callback never returns, then
//      installs the PPI: a hang inside a callback
//   4  walks the files of its volume over and over (FfsFindNextVolume, then
//      FfsFindNextFile to the end), never returning: on a large volume each
//      call must stay cheap
//   5  registers a dispatch notification on its own PPI that writes
//      thousands of distinct POST codes and RTC indexes, then installs that
//      PPI many times: a flood of device records across the phase, each
//      call within its own cap
//   6  registers a dispatch notification on its own PPI whose callback
//      reinstalls that PPI: a chain of notifications without end
//   7  reports status codes in a loop, never returning
#include "tests/peims/peim.h"

namespace {

constexpr UINT32 STORM_INSTALLS = 6000;
constexpr UINT32 SLOW_NOTIFY_LOOPS = 2000;
// Each write pair is two records; a call keeps at most 20,000 of the
// platform's.
constexpr UINT32 CHATTY_WRITES = 9000;
constexpr UINT16 RTC_INDEX_PORT = 0x70;

constexpr EFI_GUID MISSING_PPI_GUID = GuidOf("00000000-0000-0000-0000-0000000000AB");

EFI_STATUS EFIAPI Slow(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  for (volatile UINT32 I = 0; I < SLOW_NOTIFY_LOOPS; I = I + 1) {
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stuck(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  for (;;) {
    __asm__ __volatile__("pause");
  }
}

EFI_STATUS EFIAPI Chatty(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  for (UINT32 I = 0; I < CHATTY_WRITES; ++I) {
    PostCode(UINT8(I));
    Out8(RTC_INDEX_PORT, UINT8(I & 0x7F));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Again(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *,
                        VOID *);

const UINT32 PPI_DATA = 0x484F5354;
const EFI_PEI_PPI_DESCRIPTOR OWN_PPI = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MODULE_GUID, &PPI_DATA};
// Two per install: more wait than are run.
const EFI_PEI_NOTIFY_DESCRIPTOR ON_DISPATCH[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &MODULE_GUID, Slow},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MODULE_GUID,
     Slow}};
const EFI_PEI_NOTIFY_DESCRIPTOR ON_DISPATCH_CHATTY = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MODULE_GUID,
    Chatty};
const EFI_PEI_NOTIFY_DESCRIPTOR ON_DISPATCH_AGAIN = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MODULE_GUID,
    Again};
const EFI_PEI_NOTIFY_DESCRIPTOR ON_INSTALL = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &MODULE_GUID,
    Stuck};

using NotifyPpiFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **,
                                         const EFI_PEI_NOTIFY_DESCRIPTOR *);
using GetBootModeFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINT32 *);
using FindNextVolumeFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINTN, VOID **);
using FindNextFileFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINT8, VOID *, VOID **);
constexpr UINT8 ANY_FILE_TYPE = 0x00;

// The table's entries after SetBootMode, in their order: GetHobList,
// CreateHob, FfsFindNextVolume, FfsFindNextFile, ...
VOID *const *LaterEntries(const PEI_SERVICES_TABLE *T) {
  return reinterpret_cast<VOID *const *>(T + 1);
}

EFI_STATUS EFIAPI Again(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *,
                        VOID *) {
  using ReInstallPpiFn = EFI_STATUS(EFIAPI *)(
      const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *, const EFI_PEI_PPI_DESCRIPTOR *);
  auto ReInstallPpi = reinterpret_cast<ReInstallPpiFn>(Table(PeiServices)->ReInstallPpi);
  return ReInstallPpi(PeiServices, &OWN_PPI, &OWN_PPI);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  AnnounceEntry();
  const PEI_SERVICES_TABLE *T = Table(PeiServices);
  auto GetBootMode = reinterpret_cast<GetBootModeFn>(T->GetBootMode);
  auto NotifyPpi = reinterpret_cast<NotifyPpiFn>(T->NotifyPpi);
  UINT32 Mode = 0;
  GetBootMode(PeiServices, &Mode);
  switch (Mode) {
    case 0:
      NotifyPpi(PeiServices, ON_DISPATCH);
      for (UINT32 I = 0; I < STORM_INSTALLS; ++I) T->InstallPpi(PeiServices, &OWN_PPI);
      return EFI_SUCCESS;
    case 1:
      for (;;) T->InstallPpi(PeiServices, &OWN_PPI);
    case 2:
      for (;;) {
        EFI_PEI_PPI_DESCRIPTOR *D;
        VOID *P;
        T->LocatePpi(PeiServices, &MISSING_PPI_GUID, 0, &D, &P);
        GetBootMode(PeiServices, &Mode);
      }
    case 4: {
      auto FindNextVolume = reinterpret_cast<FindNextVolumeFn>(LaterEntries(T)[2]);
      auto FindNextFile = reinterpret_cast<FindNextFileFn>(LaterEntries(T)[3]);
      for (;;) {
        VOID *Volume = nullptr;
        FindNextVolume(PeiServices, 0, &Volume);
        VOID *File = nullptr;
        while (FindNextFile(PeiServices, ANY_FILE_TYPE, Volume, &File) == EFI_SUCCESS) {
        }
      }
    }
    case 5:
      NotifyPpi(PeiServices, &ON_DISPATCH_CHATTY);
      for (UINT32 I = 0; I < STORM_INSTALLS; ++I) T->InstallPpi(PeiServices, &OWN_PPI);
      return EFI_SUCCESS;
    case 6: NotifyPpi(PeiServices, &ON_DISPATCH_AGAIN); return T->InstallPpi(PeiServices, &OWN_PPI);
    case 7: {
      using ReportFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINT32, UINT32, UINT32,
                                            const EFI_GUID *, const VOID *);
      auto Report = reinterpret_cast<ReportFn>(LaterEntries(T)[10]);
      for (UINT32 I = 0;; ++I) Report(PeiServices, 1, I, 0, nullptr, nullptr);
    }
    default: NotifyPpi(PeiServices, &ON_INSTALL); return T->InstallPpi(PeiServices, &OWN_PPI);
  }
}
