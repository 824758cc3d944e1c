// Test PEIM written from the PEI declarations alone (pi_types.h): asks
// RegisterForShadow to be run again once permanent memory is in use. Its
// first run, in place, gets EFI_SUCCESS and is refused a second
// registration and one of a handle that is no file; its second run gets
// EFI_ALREADY_STARTED, runs from permanent memory (its own entry lies
// there, its data is writable), finds the memory-discovered PPI and is
// given pages from permanent memory, its stack there too. Each run returns EFI_SUCCESS when all
// of that holds, otherwise CHECK_FAILED + the number of the first check
// that failed.
#include "tests/peims/checks.h"

namespace {

// Initialised, so that it lies in the data section: read-only in flash, written
// by the second run only.
UINT32 Runs = 1;

bool InPermanentMemory(const EFI_PEI_SERVICES **PeiServices, UINT64 Address) {
  VOID *List = nullptr;
  (*PeiServices)->GetHobList(PeiServices, &List);
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  return Address >= Phit->EfiMemoryBottom && Address < Phit->EfiMemoryTop;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  Checks C;
  const EFI_STATUS Registered = S->RegisterForShadow(FileHandle);
  if (Registered == EFI_SUCCESS) {
    C.Expect(S->RegisterForShadow(FileHandle) == EFI_ALREADY_STARTED);  // 1
    C.Expect(S->RegisterForShadow(reinterpret_cast<UINT8 *>(FileHandle) + 8) ==
             EFI_NOT_FOUND);  // 2
    return C.Failed;
  }
  C.Number = 11;
  C.Expect(Registered == EFI_ALREADY_STARTED);                                            // 11
  C.Expect(InPermanentMemory(PeiServices, reinterpret_cast<UINTN>(&_ModuleEntryPoint)));  // 12
  Runs = 2;
  C.Expect(*static_cast<volatile UINT32 *>(&Runs) == 2);  // 13: the copy's data is writable
  VOID *Ppi = nullptr;
  C.Expect(S->LocatePpi(PeiServices, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, 0, nullptr,
                        &Ppi) == EFI_SUCCESS);  // 14
  EFI_PHYSICAL_ADDRESS Pages = 0;
  C.Expect(S->AllocatePages(PeiServices, EfiBootServicesData, 2, &Pages) == EFI_SUCCESS &&
           InPermanentMemory(PeiServices, Pages));  // 15
  volatile UINT32 Here = 0;
  C.Expect(InPermanentMemory(PeiServices, reinterpret_cast<UINTN>(&Here)));  // 16: its stack
  return C.Failed;
}
