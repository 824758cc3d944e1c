// What the report of a PEI phase says of permanent memory: the board's,
// who installed what, the HOB list before and after the switch and at the
// end, and the modules run again from permanent memory; as text and JSON.
#pragma once

#include <string>

#include "tools/common/json_fields.h"
#include "tools/emulate/pei_run.h"

namespace pulsetrail::emu {

// True when a module installed memory or asked to be shadowed: the text
// report then has a section on it.
bool MemoryPhaseUsed(const PeiRunResult &R);
// The section, a blank line before it.
std::string PermanentMemoryText(const PeiRunResult &R);
// The timeline's line for the switch.
std::string SwitchLine(const MemorySwitch &S);
// The timeline's line for the move from temporary RAM, once made; "" before.
std::string MigrationLine(const MemorySwitch &S);
Json PermanentMemoryJson(const PeiRunResult &R);

}  // namespace pulsetrail::emu
