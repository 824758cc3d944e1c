// The instructions the emulated platform does not leave to Unicorn: reads of
// the time-stamp counter (served from the virtual counter), PAUSE (which
// costs virtual time), reads of CR0, CR3 and CR4 (served with the emulated
// platform's values), and every instruction a PEI module at this stage has
// no business executing (privileged or system instructions), which stop the
// run as a fault.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pulsetrail::emu {

enum class SpecialKind : uint8_t {
  None,         // plain computation: Unicorn runs it
  Rdtsc,        // RDTSC, with any prefixes
  Rdtscp,       // RDTSCP: the counter, and TSC_AUX (0) in ECX
  Pause,        // PAUSE (F3 90)
  Forbidden,    // a fault: Name says what it is
  Interrupt,    // INT n, INT3, INTO, INT1: a fault (there is no interrupt table)
  ReadControl,  // MOV from CR0, CR3 or CR4: the platform's value into a register
};

// What MOV from a control register reads on the emulated platform: flat
// protected mode without paging, caches on (CD and NW clear). Writes stay
// refused: the emulator's memory is what the module sees without page
// tables, so paging, caching or protection turned on or off by a module
// would make it run on a different machine than the one emulated.
constexpr uint32_t EMULATED_CR0 = 0x00000011;  // PE and ET; PG, CD, NW clear
constexpr uint32_t EMULATED_CR3 = 0;           // no page tables
constexpr uint32_t EMULATED_CR4 = 0;           // no PAE, PSE or other extensions

struct SpecialInstruction {
  SpecialKind Kind = SpecialKind::None;
  const char *Name = "";  // "WRMSR", "MOV to a control register", ...
  uint8_t Vector = 0;     // Interrupt: the vector it raises
  // A segment-register load (Forbidden): the register it loads (0 ES, 1 CS,
  // 2 SS, 3 DS, 4 FS, 5 GS) and where the selector comes from: a general
  // register (0 EAX .. 7 EDI) or the top of the stack; neither when it is
  // read from memory or the instruction.
  int8_t Segment = -1;
  int8_t SelectorRegister = -1;
  bool SelectorOnStack = false;
  // ReadControl: the control register read (0, 3 or 4) and the general
  // register written (0 EAX .. 7 EDI).
  int8_t Control = -1;
  int8_t Destination = -1;
};

// Looks at the bytes of one instruction as Unicorn decoded it (Size bytes,
// at most 15). Only 32-bit protected-mode encodings are considered.
SpecialInstruction ClassifyInstruction(const uint8_t *Code, size_t Size);

}  // namespace pulsetrail::emu
