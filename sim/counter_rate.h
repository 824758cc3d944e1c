// The counter-rate rule the module follows, for host code that must predict
// its timing: the rate from CPUID leaf 0x15, the crystal assumed when the
// leaf gives none and the rate assumed when the leaf enumerates nothing,
// taken from the module's own header.
#pragma once

#include <cstdint>

#include "module/delay.h"

namespace sim {

// Counter frequency in Hz as the module derives it from leaf 0x15
// (EAX = denominator, EBX = numerator, ECX = crystal Hz), rounded to the
// nearest Hz; 0 when the leaf does not enumerate one.
constexpr uint64_t TscHzFromCpuid(uint32_t Eax, uint32_t Ebx, uint32_t Ecx) {
  if (Eax == 0 || Ebx == 0) return 0;
  const uint64_t Crystal = Ecx != 0 ? Ecx : DEFAULT_CRYSTAL_HZ;
  return (Crystal * Ebx + (Eax >> 1)) / Eax;
}

// The rate the module times its waits with: the enumerated one, or the
// fallback.
constexpr uint64_t EffectiveTscHz(uint32_t Eax, uint32_t Ebx, uint32_t Ecx) {
  const uint64_t Hz = TscHzFromCpuid(Eax, Ebx, Ecx);
  return Hz != 0 ? Hz : TSC_FALLBACK_HZ;
}

// Ticks a wait of MicroSeconds lasts at Hz, as the module counts them
// (TicksForMicroseconds): the product Hz x MicroSeconds divided by 10^6, or
// the largest tick count, 2^64 - 1, when the product does not fit, so that
// an absurd rate errs long. (A product saturated before the division would
// give 1.8e13 ticks: at the rate of leaf 1, 0xFFFFFFFF, 0xFFFFFFFF that is
// a hold of 1 us.)
constexpr uint64_t WaitTicks(uint64_t Hz, uint32_t MicroSeconds) {
  uint64_t Product = 0;
  if (__builtin_mul_overflow(Hz, uint64_t(MicroSeconds), &Product)) return ~uint64_t(0);
  return Product / 1000000;
}

}  // namespace sim
