// Microsecond delays timed on the time-stamp counter.
#pragma once

#include "platform/efi_types.h"

// Crystal frequency assumed when CPUID leaf 0x15 reports the ratio but no
// crystal frequency.
constexpr UINT32 DEFAULT_CRYSTAL_HZ = 24000000;

// Counter rate assumed when the processor does not enumerate one at all. It
// is an upper bound of real counter rates, so a delay errs long, never short.
constexpr UINT64 TSC_FALLBACK_HZ = 5000000000ull;

// CPUID leaf 0x15 into whichever outputs are given; EDX is discarded.
VOID ReadTscCpuidLeaf(UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx);

// Counter frequency in Hz, or 0 when the processor does not enumerate it.
UINT64 QueryTscFrequency();

// Spins until more than Ticks counter ticks have passed since entry, also
// across a wrap of the counter (so the largest count never ends).
VOID WaitTscTicks(UINT64 Ticks);

// Counter ticks in MicroSeconds at Frequency Hz: Frequency x MicroSeconds
// / 1000000, truncated. A product that does not fit 64 bits gives the
// largest tick count instead, so an absurd counter rate makes a delay err
// long rather than wrap to a short one.
UINT64 TicksForMicroseconds(UINT64 Frequency, UINT32 MicroSeconds);

// Waits at least MicroSeconds (TicksForMicroseconds of the counter rate) and
// returns it.
UINT32 DelayMicroseconds(UINT32 MicroSeconds);
