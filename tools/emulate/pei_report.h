// What `pulsetrail emulate --dispatch` shows of a PEI phase, worked out
// once: the order of dispatch with each module's result, one timeline of
// messages, POST codes, UART bytes, service calls and pad writes, the PD
// reset pulses, and the boot trail after the run as the trail reader
// decodes it. RunReport (run_report.h) carries it; the text and JSON
// renderers (report.h) only format it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulate/boots.h"
#include "tools/emulate/pei_run.h"
#include "tools/trail/decode.h"

namespace pulsetrail::emu {

// One line of the timeline: counter ticks from the start of the phase.
struct PhaseRow {
  uint64_t Tick = 0;
  std::string Module;
  std::string Text;
};

// A dispatched module: what became of its entry.
struct PhaseStep {
  size_t Module = 0;                          // index into Run.Layout.Modules
  std::string Result;                         // EntryRunText of the step
  std::optional<uint64_t> EntryInstructions;  // of its entry call, when it was called
};

struct PhaseReport {
  PeiRunOptions Options;  // what the phase was given (its Attach cleared)
  PeiRunResult Run;
  std::vector<PhaseStep> Steps;  // one per Run.Dispatch.Steps
  std::vector<PhaseRow> Timeline;
  // The PD reset pulse of each module that drove the line, by module index.
  std::vector<std::pair<size_t, PulseReport>> Pulses;
  std::vector<std::string> UartLines;                       // the UART's text, line by line
  std::vector<std::pair<std::string, uint32_t>> PostCodes;  // by the module that wrote each
  TrailReport Trail;                                        // the trail after the run
  bool Ran = true;                                          // PhaseRan
  bool Damaged = false;                                     // ModuleDamaged
  bool EndedInHang = false;                                 // the last module dispatched hung
  std::string FailureLine;                                  // PhaseFailureLine, "" when it ran
};

// Works the phase's result out for its renderers; Trace keeps every
// hardware access, CMOS included, in the timeline.
PhaseReport BuildPhaseReport(PeiRunOptions Options, PeiRunResult Run, bool Trace);

// True when every dispatched module returned (whatever its status) and the
// phase was not stopped by a fault or a hang. A reset is a clean stop.
bool PhaseRan(const PeiRunResult &R);
// True when a module could not run because it is damaged (its file or image
// cannot run where it is, or its dependency expression is malformed) or a
// volume's own header or file list is. The run is then one that found
// damage, however the rest of it went.
bool ModuleDamaged(const PeiRunResult &R);

// What stopped the phase in one line ("hello: HUNG: ..."), "" when it ran.
std::string PhaseFailureLine(const PeiRunResult &R);

// "returned EFI_SUCCESS", "HUNG: did not return ...", "FAULT: ...".
std::string EntryRunText(const EntryRun &E);

}  // namespace pulsetrail::emu
