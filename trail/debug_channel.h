// The module's debug-message operation. It formats each message and keeps
// the boot trail in extended CMOS for module-entry messages; it prints
// nothing anywhere.
#pragma once

#include "platform/efi_types.h"

// The channel's message buffer: 256 bytes on the stack of TrailDebugPrint,
// formatted with a size of 255, so a message holds at most 254 characters and
// its terminator.
constexpr UINT32 TRAIL_MESSAGE_BUFFER = 256;
constexpr UINT32 TRAIL_MESSAGE_SIZE = 255;
constexpr UINT32 TRAIL_MESSAGE_MAX_CHARS = TRAIL_MESSAGE_SIZE - 1;

extern "C" VOID EFIAPI TrailDebugPrint(UINT32 ErrorLevel, const CHAR8 *Format, ...);
