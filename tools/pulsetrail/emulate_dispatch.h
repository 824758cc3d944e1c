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

// "--memory SIZE@ADDRESS": the board's permanent memory (SIZE as ParseSize
// reads it, at most 1 GiB, and ADDRESS both on 4 KiB; the first page stays
// unmapped, so that a NULL pointer faults). Throws Error saying what was
// expected.
void ParseMemoryOption(const std::string &Text, emu::PeiRunOptions &Options);

// Runs the phase and prints its report; throws ExitStatus{1} when a module
// faulted or hung, or could not run for its damage.
void RunDispatch(const DispatchRequest &R);

}  // namespace pulsetrail
