// What `pulsetrail emulate` shows of a run, formatted from the run's report
// (run_report.h): the timeline as text, the same as JSON, and the PD reset
// waveform as text and as SVG; for the boots or for a PEI phase.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/json_fields.h"
#include "tools/common/number.h"
#include "tools/common/quoted.h"
#include "tools/emulate/run_report.h"

namespace pulsetrail::emu {

std::string FormatRunText(const RunReport &Report);
// The PEI phase's text and JSON (Report.Phase set): FormatRunText and
// RunJson give these for a phase.
std::string PhaseText(const RunReport &Report);
Json PhaseJson(const RunReport &Report);
Json RunJson(const RunReport &Report);

// The PD reset line drawn with box characters: high, low for the hold, high
// again, with the hold's length; Indent spaces before each line. Drawn for
// 80 columns on Width 80 and more, narrower below.
// Unicode false draws it in ASCII ("-" and "+").
std::string TextWaveform(const PulseReport &P, int Indent, size_t Width, bool Unicode = true);

// Where the terminal is narrower than the layout's 80 columns (80 and wider
// leave the row as it is): a row cut to Width, its end marked "...", and a
// row wrapped at its spaces to Width, the lines after the first under the
// first one's text. Row ends with its line end.
std::string FittedRow(std::string Row, size_t Width);
std::string WrappedRow(const std::string &Row, size_t Width);

// The PD reset line of every boot as an SVG picture with a time axis in ms
// from the module's entry.
std::string WaveformSvg(const RunReport &Report);

using ::pulsetrail::Grouped;  // 1234567 -> "1,234,567"
using ::pulsetrail::Quoted;   // "PD Reset\r\n" -> "PD Reset\\r\\n", quoted

}  // namespace pulsetrail::emu
