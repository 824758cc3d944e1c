// What `pulsetrail emulate` shows of a PEI phase (the one of --dispatch, or
// each emulated boot's), worked out once: the order of dispatch with each module's result, one
// timeline of messages, POST codes, UART bytes, service calls and pad writes, the PD reset pulses,
// and the boot trail after the run as the trail reader decodes it. RunReport (run_report.h) carries
// it; the text and JSON renderers (report.h) only format it.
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

// One hardware access of a call as --trace lists it.
struct TraceRow {
  uint64_t Tick = 0;
  std::string What;  // "OUT  port 0x73 <- 0x05   extended CMOS 0x99 = 0x05"
  uint32_t Eip = 0;
  std::string Symbol;       // where it ran, named from the link map
  std::string Instruction;  // the instruction there
};

struct StepReport {
  StepOutcome Outcome;
  std::vector<std::string> Messages;       // texts formatted, in order
  std::vector<unsigned> RegistersWritten;  // extended CMOS registers, ascending
  std::string RegistersText;               // "0x99 0xA0-0xA7", "" for none
  std::string TrailEffect;                 // what the writes did, "" for none
  PulseReport PdReset;                     // entry only
  bool TouchedHardware = false;            // anything beyond GetBootMode, CPUID, RDTSC
  std::vector<TraceRow> Trace;             // every hardware access, with Info.Trace only
  std::string FaultSymbol;                 // where the call faulted, from the link map
  std::string FaultAt;                     // the same with the address
};

// What a boot of the emulated boots shows beyond its phase: the plan it
// ran, and each call (the announcements and the module's entry) with its
// own figures. The boot's CMOS and trail are its phase's.
struct BootPart {
  BootPlan Plan;
  bool Failed = false;  // a call faulted; the later ones did not run
  std::vector<StepReport> Steps;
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
  std::optional<BootPart> Boot;                             // a boot of the emulated boots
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
