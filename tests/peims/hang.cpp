// Test PEIM: announces its entry, then never returns, as a module that waits
// for hardware which never answers.
#include "tests/peims/peim.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  AnnounceEntry();
  for (;;) {
    __asm__ __volatile__("pause");
  }
}
