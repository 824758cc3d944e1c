// The entry's boot-mode gate and the reset pulse: which boots pulse, the
// exact pad-register writes, the hold between them, and the one message.
#include <gtest/gtest.h>

#include "module/entry.h"
#include "module/pulse.h"
#include "sim/simulated.h"
#include "tests/module/channel_recorder.h"

namespace {

using sim::AccessKind;

struct EntryRun {
  EFI_STATUS Result;
  std::vector<sim::Access> Mmio;
};

EntryRun Enter(sim::Config Cfg) {
  Cfg.RecordTscReads = false;  // a 100 ms hold is tens of thousands of spins
  sim::Reset(Cfg);
  channeltest::Messages().clear();
  EFI_STATUS Result = _ModuleEntryPoint(nullptr, sim::Services());
  return {Result, sim::Filter(AccessKind::PadWrite)};
}

TEST(Entry, OnlyS3AndS4ResumesPulseTheLine) {
  struct Case {
    EFI_BOOT_MODE Mode;
    EFI_STATUS Status;
    bool Pulse;
  } Cases[] = {
      {BOOT_ON_S3_RESUME, EFI_SUCCESS, true},
      {BOOT_ON_S4_RESUME, EFI_SUCCESS, true},
      {BOOT_WITH_FULL_CONFIGURATION, EFI_SUCCESS, false},
      {BOOT_ON_FLASH_UPDATE, EFI_SUCCESS, false},
      {BOOT_IN_RECOVERY_MODE, EFI_SUCCESS, false},
      {0x10 /* S2 resume */, EFI_SUCCESS, false},
      {0x06 /* S5 resume */, EFI_SUCCESS, false},
      {0x111, EFI_SUCCESS, false},  // all 32 bits of the mode count
      // A failed GetBootMode stops everything, whatever mode it left behind.
      {BOOT_ON_S3_RESUME, 0x80000003u /* unsupported */, false},
      {BOOT_ON_S4_RESUME, 0x8000000Eu /* not found */, false},
      {BOOT_ON_S3_RESUME, 0x80000000u, false},
      // Only bit 31 marks an error: a warning status still passes the gate.
      {BOOT_ON_S3_RESUME, 0x00000001u, true},
      {BOOT_ON_S3_RESUME, 0x7FFFFFFFu, true},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "mode 0x" << K.Mode << " status 0x" << K.Status);
    sim::Config Cfg;
    Cfg.BootMode = K.Mode;
    Cfg.BootModeStatus = K.Status;
    EntryRun R = Enter(Cfg);
    EXPECT_EQ(R.Result, EFI_SUCCESS);

    const auto &Log = sim::Current().Log;
    ASSERT_FALSE(Log.empty());
    EXPECT_EQ(Log.front().Kind, AccessKind::GetBootMode);
    EXPECT_EQ(sim::Filter(AccessKind::GetBootMode).size(), 1u);
    EXPECT_TRUE(sim::Filter(AccessKind::PortWrite).empty());
    EXPECT_TRUE(sim::Filter(AccessKind::PortRead).empty());

    const auto &Messages = channeltest::Messages();
    if (!K.Pulse) {
      EXPECT_EQ(Log.size(), 1u);
      EXPECT_TRUE(Messages.empty());
      continue;
    }
    ASSERT_EQ(R.Mmio.size(), 2u);
    EXPECT_EQ(R.Mmio[0].Address, PD_RESET_PAD_CFG);
    EXPECT_EQ(R.Mmio[0].Value, 0x84000200u);
    EXPECT_EQ(R.Mmio[1].Address, PD_RESET_PAD_CFG);
    EXPECT_EQ(R.Mmio[1].Value, 0x84000201u);
    ASSERT_EQ(Messages.size(), 1u);
    EXPECT_EQ(Messages[0].ErrorLevel, 0x40u);
    EXPECT_EQ(Messages[0].Format, "PD Reset\n");
    // The message goes out right after the boot-mode query, before the line
    // is touched.
    EXPECT_EQ(Messages[0].LogPosition, 1u);
    EXPECT_EQ(Log[1].Kind, AccessKind::PadWrite);
    EXPECT_EQ(Log.back().Kind, AccessKind::PadWrite);
  }
}

// Counter ticks between the two pad writes. The wait ends at the first read
// past its target, so it overshoots by less than one spin (a read and a
// PAUSE) plus the reads that start and end it.
TEST(Entry, TheLineIsHeldForTheFullHoldOnTheCounter) {
  struct Case {
    uint32_t Eax, Ebx, Ecx;
    uint64_t HoldTicks;
  } Cases[] = {
      {3, 250, 0, 200000000},         // 2 GHz from the 24 MHz default crystal
      {2, 157, 0, 188400000},         // 1.884 GHz
      {1, 100, 19200000, 192000000},  // 1.92 GHz from a reported crystal
      // Ratio not enumerated: the hold assumes the highest counter rate,
      // 5 GHz, rather than vanishing.
      {3, 0, 0, 500000000},
      {0, 250, 0, 500000000},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << "cpuid 0x15: " << K.Eax << ", " << K.Ebx << ", " << K.Ecx);
    sim::Config Cfg;
    Cfg.Cpuid15Eax = K.Eax;
    Cfg.Cpuid15Ebx = K.Ebx;
    Cfg.Cpuid15Ecx = K.Ecx;
    EntryRun R = Enter(Cfg);
    ASSERT_EQ(R.Mmio.size(), 2u);
    uint64_t Between = R.Mmio[1].Tick - R.Mmio[0].Tick;
    uint64_t Spin = Cfg.TscStepPerRead + Cfg.TscStepPerPause;
    EXPECT_GE(Between, K.HoldTicks);
    EXPECT_LE(Between, K.HoldTicks + Spin + 2 * Cfg.TscStepPerRead);
  }
}

}  // namespace
