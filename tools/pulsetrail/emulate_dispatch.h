// `pulsetrail emulate --dispatch`: a PEI phase of a volume or flash image,
// with the devices, budget, debugger and coverage the options name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/pei_run.h"

namespace pulsetrail {

struct DispatchRequest {
  std::string Image;                  // "" for the build's own
  std::optional<uint64_t> FlashBase;  // where the input lies, when given
  emu::PeiRunOptions Options;
  std::string Cmos;  // file to load and save, "" for none
  std::optional<uint16_t> GdbPort;
  std::string GdbSymbols;  // ELF symbol file to write for the debugger
  std::string Coverage;    // text report; the lcov tracefile goes to Coverage + ".info"
  bool Trace = false, Json = false;
  bool BreakLinks = false;  // outputs with other hard links written as new files
};

// Runs the phase and prints its report; throws ExitStatus{1} when a module
// faulted or hung, or could not run for its damage.
void RunDispatch(const DispatchRequest &R);

}  // namespace pulsetrail
