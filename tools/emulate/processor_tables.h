// The processor's own tables as a PEI core leaves them: the GDT with flat
// code and data segments, and an IDT whose gates each lead to a trap of the
// host page and whose base - 4 holds the services pointer; and the names of
// the processor's exceptions for the fault lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/emulate/machine_core.h"
#include "tools/emulate/special_instructions.h"

namespace pulsetrail::emu {

// The descriptors of the flat GDT: null, data, code.
constexpr uint32_t GDT_DESCRIPTORS = 3;

// Writes the tables into TABLES_PAGE, points GDTR and IDTR at them and loads
// the segment registers with the flat selectors. Throws Error when the
// engine refuses.
void WriteProcessorTables(MachineCore &Core);

// "#GP(0), processor exception 13 (general protection)" and the like; the
// error code only where the processor pushes one.
std::string ExceptionText(uint32_t Vector, std::optional<uint32_t> ErrorCode);

// Whether the processor pushes an error code for the exception of Vector.
bool ExceptionPushesErrorCode(uint32_t Vector);

// What the processor does with a segment-register load before it loads
// anything: a selector past the GDT, or in an LDT (there is none), faults
// with #GP and the selector as the error code; a null selector for SS
// faults with #GP(0). True when it faulted (the fault raised).
bool SelectorFault(MachineCore &Core, const SpecialInstruction &I);

// The vector whose gate leads to Address, when it is one of the gate traps.
std::optional<uint32_t> GateVectorAt(uint32_t Address);

}  // namespace pulsetrail::emu
