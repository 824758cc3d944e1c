// Test PEIM, dispatched only once the answer PPI is installed: announces its
// entry, locates the PPI, calls it and writes the answer as a POST code.
#include "tests/peims/peim.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  AnnounceEntry();
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      Table(PeiServices)->LocatePpi(PeiServices, &ANSWER_PPI_GUID, 0, nullptr, &Interface);
  if (EfiError(Status)) {
    return Status;
  }
  UINT32 Result = 0;
  Status = static_cast<const TEST_ANSWER_PPI *>(Interface)->Answer(6, &Result);
  PostCode((UINT8)Result);
  return Status;
}
