// The counter frequency from CPUID leaf 0x15, the tick wait, and the
// microsecond delay built on them.
#include <gtest/gtest.h>

#include "module/delay.h"
#include "sim/simulated.h"

namespace {

using sim::AccessKind;

sim::Config Leaf15(uint32_t Eax, uint32_t Ebx, uint32_t Ecx) {
  sim::Config Cfg;
  Cfg.Cpuid15Eax = Eax;
  Cfg.Cpuid15Ebx = Ebx;
  Cfg.Cpuid15Ecx = Ecx;
  return Cfg;
}

TEST(QueryTscFrequency, RatioTimesCrystalRoundedToTheNearestHz) {
  struct Case {
    uint32_t Eax, Ebx, Ecx;
    uint64_t Hz;
  } Cases[] = {
      {2, 157, 0, 24000000ull * 157 / 2},  // default crystal
      {3, 250, 0, 2000000000},
      {1, 100, 19200000, 1920000000},
      {2, 1, 3, 2},  // 1.5 rounds up
      {3, 1, 4, 1},  // 1.33 rounds down
      {3, 1, 5, 2},  // 1.67 rounds up
      {7, 100, 19200000, 274285714},
      // The product needs all 64 bits; the quotient does too.
      {1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001ull},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {2, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF00000001ull},
      // Ratio not enumerated.
      {0, 157, 0, 0},
      {2, 0, 0, 0},
      {0, 0, 24000000, 0},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << K.Eax << ", " << K.Ebx << ", " << K.Ecx);
    sim::Reset(Leaf15(K.Eax, K.Ebx, K.Ecx));
    EXPECT_EQ(QueryTscFrequency(), K.Hz);
    // One CPUID, leaf 0x15 straight away: no query of the highest leaf.
    auto Cpuid = sim::Filter(AccessKind::Cpuid);
    ASSERT_EQ(Cpuid.size(), 1u);
    EXPECT_EQ(Cpuid[0].Address, 0x15u);
  }
}

TEST(ReadTscCpuidLeaf, FillsOnlyTheOutputsGiven) {
  sim::Reset(Leaf15(3, 250, 7));
  for (int Mask = 0; Mask < 8; ++Mask) {
    SCOPED_TRACE(Mask);
    UINT32 A = 0xAAAA, B = 0xBBBB, C = 0xCCCC;
    ReadTscCpuidLeaf(Mask & 1 ? &A : nullptr, Mask & 2 ? &B : nullptr, Mask & 4 ? &C : nullptr);
    EXPECT_EQ(A, Mask & 1 ? 3u : 0xAAAAu);
    EXPECT_EQ(B, Mask & 2 ? 250u : 0xBBBBu);
    EXPECT_EQ(C, Mask & 4 ? 7u : 0xCCCCu);
  }
}

// The counter values the wait read, in order.
std::vector<uint64_t> TscReads() {
  std::vector<uint64_t> Out;
  for (const auto &A : sim::Filter(AccessKind::Rdtsc)) Out.push_back(A.Value64);
  return Out;
}

TEST(WaitTscTicks, SpinsUntilTheCounterPassesStartPlusTicks) {
  struct Case {
    uint64_t Start, StepPerRead, StepPerPause, Ticks;
    std::vector<uint64_t> Reads;
  } Cases[] = {
      {100, 1, 5, 10, {100, 101, 107, 113}},
      {100, 1, 0, 3, {100, 101, 102, 103, 104}},  // equal to the target: not yet past
      {100, 1, 5, 0, {100, 101}},
      {100, 0, 1, 0, {100, 100, 101}},
      // Start + Ticks passes 2^64: the wait still lasts Ticks, through the
      // counter's wrap to 0.
      {0xFFFFFFFFFFFFFFF0ull,
       1,
       5,
       0x20,
       {0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFFFFFFFF1ull, 0xFFFFFFFFFFFFFFF7ull, 0xFFFFFFFFFFFFFFFDull,
        0x3, 0x9, 0xF, 0x15}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << "start " << K.Start << " ticks " << K.Ticks);
    sim::Config Cfg;
    Cfg.TscStart = K.Start;
    Cfg.TscStepPerRead = K.StepPerRead;
    Cfg.TscStepPerPause = K.StepPerPause;
    sim::Reset(Cfg);
    WaitTscTicks(K.Ticks);
    EXPECT_EQ(TscReads(), K.Reads);
    EXPECT_EQ(sim::Filter(AccessKind::Pause).size(), K.Reads.size() - 2);
  }
}

// With a counter that moves one tick per read and not at all per PAUSE, the
// wait reads it Ticks + 2 times, which pins the tick count exactly.
TEST(DelayMicroseconds, WaitsFrequencyTimesMicrosecondsOverAMillionTicks) {
  struct Case {
    uint32_t Eax, Ebx, Ecx, Us;
    uint64_t Ticks;
  } Cases[] = {
      {3, 250, 0, 1, 2000},
      {2, 157, 0, 3, 5652},
      {1, 1, 1000000, 7, 7},
      {1, 1, 999999, 1, 0},  // truncated
      {1, 1, 1999999, 1, 1},
      {3, 250, 0, 0, 0},
      // Ratio not enumerated: 5 GHz is assumed, so the wait errs long.
      {0, 250, 0, 1, 5000},
      {3, 0, 0, 2, 10000},
      {0, 0, 0, 1, 5000},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message()
                 << K.Eax << ", " << K.Ebx << ", " << K.Ecx << ", " << K.Us << " us");
    sim::Config Cfg = Leaf15(K.Eax, K.Ebx, K.Ecx);
    Cfg.TscStepPerPause = 0;
    sim::Reset(Cfg);
    EXPECT_EQ(DelayMicroseconds(K.Us), K.Us);
    EXPECT_EQ(TscReads().size(), K.Ticks + 2);
  }
}

TEST(TicksForMicroseconds, ProductOverAMillionOrTheLargestCountWhenItDoesNotFit) {
  constexpr uint64_t Largest = ~0ull;
  struct Case {
    uint64_t Hz;
    uint32_t Us;
    uint64_t Ticks;
  } Cases[] = {
      {1884000000, 100000, 188400000},
      {0, 0xFFFFFFFF, 0},
      {Largest, 0, 0},
      {Largest, 1, Largest / 1000000},
      {999999, 1, 0},
      // Products that use all 64 bits still fit, and are divided as before.
      {2000000000, 0xFFFFFFFF, 2000ull * 0xFFFFFFFF},
      {Largest / 65535, 65535, Largest / 1000000},  // exactly 2^64 - 1
      {0x00000001FFFFFFFFull, 0x7FFFFFFF, 0xFFFFFFFD80000001ull / 1000000},
      // One more and the product does not fit: the largest count, never a
      // wrapped one.
      {Largest / 65535 + 1, 65535, Largest},
      {1ull << 63, 2, Largest},                      // high half carries out
      {0x00000001FFFFFFFFull, 0x80000001, Largest},  // halves carry when added
      {Largest, 0xFFFFFFFF, Largest},
      // CPUID 0x15 = 1, 0xFFFFFFFF, 0xFFFFFFFF for the 100 ms hold: the low
      // 64 bits would give 1.8e13 ticks, a hold of 1 us at that rate.
      {0xFFFFFFFE00000001ull, 100000, Largest},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(testing::Message() << K.Hz << " Hz, " << K.Us << " us");
    EXPECT_EQ(TicksForMicroseconds(K.Hz, K.Us), K.Ticks);
  }
}

TEST(DelayMicroseconds, ReturnsItsArgumentAndFormsTheProductIn64Bits) {
  // 2 GHz for 0xFFFFFFFF us: the product 8.6e18 fits 64 bits only.
  sim::Config Cfg = Leaf15(3, 250, 0);
  Cfg.RecordTscReads = false;
  Cfg.TscStepPerPause = 1000000000;
  sim::Reset(Cfg);
  uint64_t Start = sim::Current().Tsc;
  EXPECT_EQ(DelayMicroseconds(0xFFFFFFFFu), 0xFFFFFFFFu);
  uint64_t Waited = sim::Current().Tsc - Start;
  EXPECT_GE(Waited, 2000ull * 0xFFFFFFFFull);
  EXPECT_LE(Waited, 2000ull * 0xFFFFFFFFull + Cfg.TscStepPerPause + 3);
}

}  // namespace
