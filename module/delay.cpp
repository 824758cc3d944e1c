// Time-stamp-counter delays. The counter rate comes from CPUID leaf 0x15:
// rate = crystal * EBX / EAX.
#include "module/delay.h"

#include "platform/arith.h"
#include "platform/platform.h"

VOID ReadTscCpuidLeaf(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx) {
  CPUID_REGISTERS Leaf;
  // Leaf 0x15 is read without first checking the highest leaf: processors
  // without it report zeros, which reads as "not enumerated".
  CpuidRead(0x15, &Leaf);
  if (Eax != nullptr) *Eax = Leaf.Eax;
  if (Ebx != nullptr) *Ebx = Leaf.Ebx;
  if (Ecx != nullptr) *Ecx = Leaf.Ecx;
}

UINT64 QueryTscFrequency() {
  UINT32 Denominator, Numerator, CrystalHz;
  ReadTscCpuidLeaf(&Denominator, &Numerator, &CrystalHz);
  if (Denominator == 0 || Numerator == 0) {
    return 0;
  }
  UINT32 Crystal = CrystalHz != 0 ? CrystalHz : DEFAULT_CRYSTAL_HZ;
  // Half the divisor added first rounds to the nearest Hz.
  UINT64 Scaled = (UINT64)Crystal * Numerator + (Denominator >> 1);
  return DivU64x32(Scaled, Denominator);
}

VOID WaitTscTicks(UINT64 Ticks) {
  // The elapsed count is compared, not an end value: Start + Ticks may pass
  // 2^64 (a counter near its top, or the largest tick count), and a wrapped
  // end value would end the wait at the first read.
  UINT64 Start = ReadTsc();
  while (ReadTsc() - Start <= Ticks) {
    CpuPause();
  }
}

// The product is formed from two 32 x 32 -> 64 multiplications, one
// instruction each on IA-32; a carry out of either half means it does not fit.
// Top is the product's upper half: the low product's upper half plus the
// high product's lower half, with a carry when the sum wraps.
UINT64 TicksForMicroseconds(UINT64 Frequency, UINT32 MicroSeconds) {
  const UINT64 Largest = ~(UINT64)0;
  UINT64 Low = (UINT64)(UINT32)Frequency * MicroSeconds;
  UINT64 High = (UINT64)(UINT32)(Frequency >> 32) * MicroSeconds;
  UINT32 Top = (UINT32)(Low >> 32) + (UINT32)High;
  if ((High >> 32) != 0 || Top < (UINT32)High) {
    return Largest;
  }
  return DivU64x32((UINT64)Top << 32 | (UINT32)Low, 1000000);
}

UINT32 DelayMicroseconds(UINT32 MicroSeconds) {
  UINT64 Frequency = QueryTscFrequency();
  if (Frequency == 0) {
    // Without a known rate a wait of 0 ticks would drop the delay silently.
    Frequency = TSC_FALLBACK_HZ;
  }
  WaitTscTicks(TicksForMicroseconds(Frequency, MicroSeconds));
  return MicroSeconds;
}
