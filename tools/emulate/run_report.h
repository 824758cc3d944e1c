// What came of a run on the emulated platform, worked out once: a PEI
// phase's report (pei_report.h) for each emulated boot, with the boot's
// own part (per call the pulse and its hold, the messages, the extended
// CMOS registers written and what that did to the trail), or for the one
// phase of --dispatch. The text, JSON and SVG renderers (report.h) only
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

struct RunReport {
  RunInfo Info;
  uint64_t TscHz = 0;              // the module's rate
  bool TscEnumerated = false;      // from CPUID 0x15, not the fallback
  uint64_t HoldTicksRequired = 0;  // 100 ms at that rate
  // The functions the link map names, with their addresses.
  std::vector<std::pair<std::string, uint32_t>> Symbols;
  // The emulated boots: each a PEI phase's report with its boot part.
  std::vector<PhaseReport> Boots;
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
