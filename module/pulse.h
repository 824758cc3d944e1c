// The PD reset line: a general-purpose pad driven through its configuration
// register.
#pragma once

#include "platform/efi_types.h"

constexpr UINTN PD_RESET_PAD_CFG = 0xE0D50680;
// Bit 0 is the level driven on the line; the other bits keep the pad's
// configuration and are the same in both values.
constexpr UINT32 PD_RESET_ASSERT = 0x84000200;
constexpr UINT32 PD_RESET_RELEASE = 0x84000201;
constexpr UINT32 PD_RESET_HOLD_US = 100000;

// Announces the reset, drives the line low for PD_RESET_HOLD_US, releases it.
VOID PulsePdReset();
