// Entry: pulse the PD reset line on a resume from S3 or S4, nothing otherwise.
#include "module/entry.h"

#include "module/pulse.h"
#include "platform/platform.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  (VOID) FileHandle;
  EFI_BOOT_MODE BootMode = 0;
  EFI_STATUS Status = PeiServicesGetBootMode(PeiServices, &BootMode);
  if (EfiError(Status)) {
    return EFI_SUCCESS;
  }
  if (BootMode == BOOT_ON_S3_RESUME || BootMode == BOOT_ON_S4_RESUME) {
    PulsePdReset();
  }
  // Nothing the module does can fail in a way the dispatcher could act on.
  return EFI_SUCCESS;
}
