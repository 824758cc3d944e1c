// The whole module on an S3 resume, the real debug channel included: the
// "PD Reset" message leaves CMOS alone, and the pad register sees exactly
// its two writes.
#include <gtest/gtest.h>

#include "module/entry.h"
#include "module/pulse.h"
#include "sim/simulated.h"

namespace {

using sim::AccessKind;

TEST(EntryRoad, S3ResumeTouchesOnlyThePadRegister) {
  for (EFI_BOOT_MODE Mode : {BOOT_ON_S3_RESUME, BOOT_ON_S4_RESUME, BOOT_WITH_FULL_CONFIGURATION}) {
    SCOPED_TRACE(Mode);
    sim::Config Cfg;
    Cfg.BootMode = Mode;
    Cfg.Cpuid15Eax = 3;
    Cfg.Cpuid15Ebx = 250;
    Cfg.RecordTscReads = false;
    sim::Reset(Cfg);
    auto &Cmos = sim::Current().ExtendedCmos;
    for (unsigned R = 0; R < Cmos.size(); ++R) Cmos[R] = (uint8_t)R;
    const auto Before = Cmos;

    EXPECT_EQ(_ModuleEntryPoint(nullptr, sim::Services()), EFI_SUCCESS);

    EXPECT_EQ(sim::Current().ExtendedCmos, Before);
    EXPECT_TRUE(sim::Filter(AccessKind::PortWrite).empty());
    EXPECT_TRUE(sim::Filter(AccessKind::PortRead).empty());
    auto Mmio = sim::Filter(AccessKind::PadWrite);
    if (Mode == BOOT_WITH_FULL_CONFIGURATION) {
      EXPECT_TRUE(Mmio.empty());
      continue;
    }
    ASSERT_EQ(Mmio.size(), 2u);
    EXPECT_EQ(Mmio[0].Value, PD_RESET_ASSERT);
    EXPECT_EQ(Mmio[1].Value, PD_RESET_RELEASE);
    EXPECT_GE(Mmio[1].Tick - Mmio[0].Tick, 200000000u);
  }
}

}  // namespace
