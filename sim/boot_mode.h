// GetBootMode as this platform answers it: the one rule for the simulated
// services table of the IA-32 host tests and the emulated platform's PEI
// services. A NULL BootMode is refused with EFI_INVALID_PARAMETER and
// nothing is stored; otherwise the configured mode is stored, even when the
// configured status is an error (so that a caller which ignores the status
// is seen acting on the mode), and the configured status is returned.
#pragma once

#include <cstdint>

#include "platform/efi_types.h"
#include "sim/access.h"

namespace sim {

constexpr EFI_STATUS BOOT_MODE_INVALID_PARAMETER = EFI_ERROR_BIT | 2;  // EFI_INVALID_PARAMETER

struct BootModeAnswer {
  bool Stores = false;  // the mode is written through the BootMode pointer
  uint32_t Mode = 0;    // what is written
  EFI_STATUS Status = EFI_SUCCESS;
};

constexpr BootModeAnswer AnswerGetBootMode(bool BootModeIsNull, uint32_t Mode,
                                           EFI_STATUS Configured) {
  if (BootModeIsNull) return {false, 0, BOOT_MODE_INVALID_PARAMETER};
  return {true, Mode, Configured};
}

// The answer as the device log keeps it: Value = the mode stored, Extra =
// the status returned, Size = 4 when the mode was stored.
inline Access BootModeRecord(const BootModeAnswer &A) {
  Access R{};
  R.Kind = AccessKind::GetBootMode;
  R.Value = A.Mode;
  R.Extra = A.Status;
  R.Size = A.Stores ? 4 : 1;
  return R;
}

}  // namespace sim
