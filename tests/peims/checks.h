// The checks a test PEIM makes on what the services hand back: each is
// numbered, and the first that fails is kept as CHECK_FAILED + its number,
// the status the module returns so that the host test can name it.
// Freestanding.
#pragma once

#include "tests/peims/pi_types.h"

constexpr EFI_STATUS CHECK_FAILED = PI_ERROR(0x100);

struct Checks {
  EFI_STATUS Failed = EFI_SUCCESS;
  UINT32 Number;  // the number the next check gets
  explicit Checks(UINT32 First = 1) : Number(First) {}
  void Expect(bool Holds) {
    if (!Holds && Failed == EFI_SUCCESS) Failed = CHECK_FAILED + Number;
    ++Number;
  }
};
