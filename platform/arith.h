// 64-bit arithmetic that IA-32 code may use without compiler helper routines.
// Shifts, additions and multiplications are inlined by the compiler; a
// 64-by-32 division is done here as two 32-bit divisions.
#pragma once

#include "platform/efi_types.h"

// Divides Dividend by Divisor (not 0) and returns the 64-bit quotient; the
// remainder goes to *Remainder when it is given.
inline UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
#if defined(__i386__)
  UINT32 High = (UINT32)(Dividend >> 32);
  UINT32 Low = (UINT32)Dividend;
  // Upper half first; its remainder is below Divisor, so the second divide
  // of remainder:low cannot overflow a 32-bit quotient. Both divides are
  // one instruction each, quotient and remainder together (from C, clang
  // -Oz divided the upper half twice, once for each).
  UINT32 QuotientHigh, Rest, QuotientLow;
  __asm__("divl %2" : "=a"(QuotientHigh), "=d"(Rest) : "r"(Divisor), "0"(High), "1"(0u));
  __asm__("divl %2" : "=a"(QuotientLow), "=d"(Rest) : "r"(Divisor), "0"(Low), "1"(Rest));
  if (Remainder != nullptr) {
    *Remainder = Rest;
  }
  return ((UINT64)QuotientHigh << 32) | QuotientLow;
#else
  if (Remainder != nullptr) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }
  return Dividend / Divisor;
#endif
}

// Always inlined: in the -Oz image a function of its own took 14 bytes for
// the one argument more it saves at each of its two call sites.
__attribute__((always_inline)) inline UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) {
  return DivU64x32Remainder(Dividend, Divisor, nullptr);
}
