// The host's counter-rate rule predicts the module: the same rate from every
// leaf 0x15, and the same fallback when the leaf enumerates none.
#include <gtest/gtest.h>

#include "module/delay.h"
#include "sim/counter_rate.h"
#include "sim/simulated.h"

namespace {

// The table lists inputs only, and the module's answer is the expected value. Leaf 0x15 defines
// the rate as ECX * EBX / EAX, so a 0 in any of the three leaves that formula without a usable
// result.
TEST(CounterRate, HostRuleAgreesWithTheModule) {
  struct Leaf {
    uint32_t Eax, Ebx, Ecx;
  } Cases[] = {
      {2, 157, 0},
      {3, 250, 0},
      {1, 100, 19200000},
      {2, 1, 3},
      {3, 1, 4},
      {7, 100, 19200000},
      {1, 0xFFFFFFFF, 0xFFFFFFFF},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {0, 157, 0},
      {2, 0, 0},
      {0, 0, 0},
  };
  for (const Leaf &K : Cases) {
    SCOPED_TRACE(testing::Message() << K.Eax << ", " << K.Ebx << ", " << K.Ecx);
    sim::Config Cfg;
    Cfg.Cpuid15Eax = K.Eax;
    Cfg.Cpuid15Ebx = K.Ebx;
    Cfg.Cpuid15Ecx = K.Ecx;
    // The module queries the simulated machine, so the leaf has to be in place before the call.
    sim::Reset(Cfg);
    const uint64_t Module = QueryTscFrequency();
    EXPECT_EQ(sim::TscHzFromCpuid(K.Eax, K.Ebx, K.Ecx), Module);
    // A module rate of 0 means that none was found, and only then is the fallback expected.
    EXPECT_EQ(sim::EffectiveTscHz(K.Eax, K.Ebx, K.Ecx), Module ? Module : TSC_FALLBACK_HZ);
  }
}

// Saturation depends on the product, not the quotient: 0xFFFFFFFE00000001 Hz for 100000 us would
// be about 1.8e18 ticks, which fits 64 bits, but Hz times microseconds does not.
TEST(CounterRate, WaitTicksSaturateInsteadOfWrapping) {
  struct Case {
    uint64_t Hz;
    uint32_t MicroSeconds;
    uint64_t Ticks;
  } const Cases[] = {
      {1570000000ull, 100000, 157000000},  // 1.57 GHz, 100 ms
      {TSC_FALLBACK_HZ, 100000, 500000000},
      {1, 999999, 0},
      // The largest product that fits is exact; one that does not gives the
      // largest tick count.
      {0xFFFFFFFFFFFFFFFFull / 100000, 100000, 0xFFFFFFFFFFFFFFFFull / 100000 * 100000 / 1000000},
      {0xFFFFFFFE00000001ull, 100000, 0xFFFFFFFFFFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Hz);
    EXPECT_EQ(sim::WaitTicks(K.Hz, K.MicroSeconds), K.Ticks);
  }
}

// 65535 divides 2^64 - 1 exactly, so Largest / 65535 Hz for 65535 us has a product of just that
// maximum, and one more Hz overflows.
TEST(CounterRate, HostTickCountAgreesWithTheModule) {
  constexpr uint64_t Largest = ~0ull;
  struct Delay {
    uint64_t Hz;
    uint32_t Us;
  } Cases[] = {
      {1884000000, 100000},
      {5000000000, 100000},
      {999999, 1},
      {0, 0xFFFFFFFF},
      {Largest, 0},
      {Largest, 1},
      {Largest / 65535, 65535},
      {Largest / 65535 + 1, 65535},
      {0xFFFFFFFE00000001ull, 100000},
      {0x00000001FFFFFFFFull, 0x80000001},
      {2000000000, 0xFFFFFFFF},
  };
  for (const Delay &K : Cases) {
    SCOPED_TRACE(testing::Message() << K.Hz << " Hz, " << K.Us << " us");
    EXPECT_EQ(sim::WaitTicks(K.Hz, K.Us), TicksForMicroseconds(K.Hz, K.Us));
  }
}

}  // namespace
