// The module's debug-message operation. It formats each message and keeps
// the boot trail in extended CMOS for module-entry messages; it prints
// nothing anywhere.
#pragma once

#include "platform/efi_types.h"

extern "C" VOID EFIAPI TrailDebugPrint(UINT32 ErrorLevel, const CHAR8 *Format, ...);
