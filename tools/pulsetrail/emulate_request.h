// `pulsetrail emulate`: the run its options ask for, checked and read once,
// and the one session that runs it (the emulated boots or a PEI phase),
// builds the run's report, writes the outputs and prints the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/boots.h"
#include "tools/emulate/pei_run.h"
#include "tools/image/flash_edit.h"

namespace pulsetrail {

struct EmulateRequest {
  std::string Image;                  // "" for the build's own
  std::optional<uint64_t> FlashBase;  // where the input lies, when given
  VolumeChoice Volume;                // with a PEI phase: the flash image's volume to dispatch
  std::string Cmos, Svg;              // files to load and save, to write; "" for none
  bool Trace = false, Json = false, Quiet = false;
  std::optional<uint16_t> GdbPort;
  std::string GdbSymbols;   // the debugger's command file, "" for a private one
  std::string Coverage;     // text report; the lcov tracefile goes to Coverage + ".info"
  bool BreakLinks = false;  // outputs with other hard links written as new files

  // The emulated boots: one module's entry and its messages.
  std::optional<uint32_t> Base;  // relocate the image's TE header here
  std::string File, Map;         // the file of a flash image or volume; a map file
  bool FileGiven = false;
  emu::MachineConfig Config;
  std::vector<emu::BootPlan> Plans;
  bool Single = false;  // one entry (--mode, --boot-mode-status), not a series

  // A PEI phase (--dispatch) instead.
  std::optional<emu::PeiRunOptions> Phase;
};

// Runs the request and prints its report; throws ExitStatus{1} when a boot
// or module faulted or hung, or a module could not run for its damage.
void RunEmulation(const EmulateRequest &Request);

}  // namespace pulsetrail
