// What came of a run on the emulated platform, worked out once: for the
// emulated boots, per boot the pulse and its hold, the messages, the
// extended CMOS registers each call wrote and what that did to the trail,
// and the trail decoded afterwards; for a PEI phase (--dispatch) its own
// part (pei_report.h). The text, JSON and SVG renderers (report.h) only
// format this record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/emulate/boots.h"
#include "tools/emulate/pei_report.h"
#include "tools/trail/decode.h"

namespace pulsetrail {
struct NameTable;
}

namespace pulsetrail::emu {

// What the run was given, besides its boots.
struct RunInfo {
  const LoadedImage *Image = nullptr;  // the emulated boots' image
  MachineConfig Config;
  std::string CmosOrigin;            // "fresh" or the file's name
  bool Trace = false;                // list every hardware access
  bool ShowTrail = true;             // the decoded trail after each boot
  const NameTable *Names = nullptr;  // for the trail's fingerprints
  double Seconds = 0;                // host time the run took (0: not shown)
  bool Unicode = true;               // box drawing in the text; ASCII when false
  // Columns of the terminal the text is for. The layout is made for 80 and
  // kept as it is on wider ones; on a narrower one a long message row is
  // cut and the waveform drawn narrower.
  size_t Width = 80;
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

struct BootReport {
  BootPlan Plan;
  bool Failed = false;
  std::array<uint8_t, 256> CmosAfter{};
  std::vector<StepReport> Steps;
  std::optional<TrailReport> Trail;  // when the trail is shown
};

struct RunReport {
  RunInfo Info;
  uint64_t TscHz = 0;              // the module's rate
  bool TscEnumerated = false;      // from CPUID 0x15, not the fallback
  uint64_t HoldTicksRequired = 0;  // 100 ms at that rate
  // The functions the link map names, with their addresses.
  std::vector<std::pair<std::string, uint32_t>> Symbols;
  std::vector<BootReport> Boots;
  uint64_t Instructions = 0;  // all calls of all boots
  uint32_t PeakStack = 0;
  bool AllRan = true;       // no boot faulted, no module of a phase hung or faulted
  std::string FailureLine;  // what stopped the run in one line, "" when it ran
  // A PEI phase instead of the boots; Info.Config is the phase's.
  std::optional<PhaseReport> Phase;
  // The extended CMOS after the run: the last boot's, or the phase's.
  std::array<uint8_t, 256> CmosAfter{};
};

// The emulated boots' report; Cmos is the extended CMOS the run began with.
RunReport BuildRunReport(const RunInfo &Info, std::vector<BootOutcome> Boots,
                         const std::array<uint8_t, 256> &Cmos);
// A PEI phase's report; Info.Config and Info.Trace are taken from Options
// and the phase's renderers.
RunReport BuildPhaseRunReport(const RunInfo &Info, PeiRunOptions Options, PeiRunResult Run);

}  // namespace pulsetrail::emu
