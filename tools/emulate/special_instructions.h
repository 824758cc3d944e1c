// The instructions the emulated platform does not leave to Unicorn: reads of
// the time-stamp counter (served from the virtual counter), PAUSE (which
// costs virtual time), and every instruction a PEI module at this stage has
// no business executing (privileged or system instructions), which stop the
// run as a fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pulsetrail::emu {

enum class SpecialKind : uint8_t {
  None,       // plain computation: Unicorn runs it
  Rdtsc,      // RDTSC, with any prefixes
  Rdtscp,     // RDTSCP: the counter, and TSC_AUX (0) in ECX
  Pause,      // PAUSE (F3 90)
  Forbidden,  // a fault: Name says what it is
  Interrupt,  // INT n, INT3, INTO, INT1: a fault (there is no interrupt table)
};

struct SpecialInstruction {
  SpecialKind Kind = SpecialKind::None;
  const char *Name = "";  // "WRMSR", "MOV to a control register", ...
  uint8_t Vector = 0;     // Interrupt: the vector it raises
};

// Looks at the bytes of one instruction as Unicorn decoded it (Size bytes,
// at most 15). Only 32-bit protected-mode encodings are considered.
SpecialInstruction ClassifyInstruction(const uint8_t *Code, size_t Size);

}  // namespace pulsetrail::emu
