// Time-stamp-counter delays. The counter rate comes from CPUID leaf 0x15:
// rate = crystal * EBX / EAX.
#include "module/delay.h"

#include "platform/arith.h"
#include "platform/platform.h"

VOID ReadTscCpuidLeaf(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx) {
  UINT32 A, B, C, D;
  // Leaf 0x15 is read without first checking the highest leaf: processors
  // without it report zeros, which reads as "not enumerated".
  CpuidRead(0x15, &A, &B, &C, &D);
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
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
  UINT64 Target = ReadTsc() + Ticks;
  while (ReadTsc() <= Target) {
    CpuPause();
  }
}

UINT32 DelayMicroseconds(UINT32 MicroSeconds) {
  UINT64 Frequency = QueryTscFrequency();
  if (Frequency == 0) {
    // Without a known rate a wait of 0 ticks would drop the delay silently.
    Frequency = TSC_FALLBACK_HZ;
  }
  UINT64 Ticks = DivU64x32(Frequency * MicroSeconds, 1000000);
  WaitTscTicks(Ticks);
  return MicroSeconds;
}
