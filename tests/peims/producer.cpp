// Test PEIM: announces its entry and installs the answer PPI.
#include "tests/peims/peim.h"

namespace {

EFI_STATUS EFIAPI Answer(UINT32 Question, UINT32 *Result) {
  *Result = Question * 7;
  return EFI_SUCCESS;
}

// Read-only, in the image: the PEI core keeps the pointer and never writes
// through it.
const TEST_ANSWER_PPI ANSWER_PPI = {1, Answer};
const EFI_PEI_PPI_DESCRIPTOR ANSWER_DESCRIPTOR = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ANSWER_PPI_GUID,
    &ANSWER_PPI};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  AnnounceEntry();
  PostCode(0x50);
  return Table(PeiServices)->InstallPpi(PeiServices, &ANSWER_DESCRIPTOR);
}
