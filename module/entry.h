// The module's entry point, called by the PEI dispatcher.
#pragma once

#include "platform/efi_types.h"

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices);
