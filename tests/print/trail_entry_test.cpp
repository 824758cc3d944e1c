// A module-entry message whose GUID is a "%g" directive, through the debug
// channel: the engine's GUID text is what the trail fingerprints.
#include <gtest/gtest.h>

#include <array>

#include "sim/simulated.h"
#include "tests/vectors/format_vectors.h"
#include "trail/debug_channel.h"

namespace {

using format_vectors::SAMPLE_GUID;

// Registers 0xA0 to 0xA7 of the current boot's record.
std::array<UINT8, 8> Slot0() {
  std::array<UINT8, 8> Registers;
  for (int I = 0; I < 8; I++) {
    Registers[I] = sim::Current().ExtendedCmos[0xA0 + I];
  }
  return Registers;
}

// The bytes as the GUID text reads, whatever their order in memory; the
// fifth is the sum of all sixteen. Then month 12, and day 25 at 14:37
// packed (the simulated clock).
constexpr std::array<UINT8, 8> SAMPLE_RECORD = {0x12, 0x34, 0x56, 0x78, 0x9C, 0x0C, 0xCB, 0xA5};

TEST(FormatTrailEntry, GuidDirectiveIsFingerprinted) {
  sim::Reset();
  TrailDebugPrint(0x40, "X.ENTRY([%g])", SAMPLE_GUID);
  EXPECT_EQ(Slot0(), SAMPLE_RECORD);
}

TEST(FormatTrailEntry, GuidAmongOtherDirectives) {
  sim::Reset();
  TrailDebugPrint(0x40, "%-40a PeiCore.Entry( [%g] ) %ld%r\n", "Loading", SAMPLE_GUID,
                  (UINT64)1 << 40, (EFI_STATUS)0);
  EXPECT_EQ(Slot0(), SAMPLE_RECORD);
}

TEST(FormatTrailEntry, NullGuidGivesNoFingerprint) {
  sim::Reset();
  sim::Current().ExtendedCmos[0xA0] = 0x55;
  TrailDebugPrint(0x40, "X.ENTRY([%g])", (const EFI_GUID *)nullptr);
  std::array<UINT8, 8> Want = SAMPLE_RECORD;
  for (int I = 0; I < 5; I++) {
    Want[I] = 0;
  }
  EXPECT_EQ(Slot0(), Want);
}

}  // namespace
