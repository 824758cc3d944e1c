// What `pulsetrail emulate` shows of its boots: the timeline as text, the
// same as JSON, and the PD reset waveform as text and as SVG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulate/boots.h"

namespace pulsetrail {
struct NameTable;
}

namespace pulsetrail::emu {

struct RunInfo {
  const LoadedImage *Image = nullptr;
  MachineConfig Config;
  std::string CmosOrigin;    // "fresh" or the file's name
  bool Trace = false;        // list every hardware access
  bool ShowTrail = true;     // the decoded trail after each boot
  const NameTable *Names = nullptr;  // for the trail's fingerprints
  double Seconds = 0;        // host time the run took (0: not shown)
};

std::string FormatRunText(const RunInfo &Info, const std::vector<BootOutcome> &Boots);
nlohmann::json RunJson(const RunInfo &Info, const std::vector<BootOutcome> &Boots);

// The PD reset line drawn with box characters: high, low for the hold, high
// again, with the hold's length; Indent spaces before each line.
std::string TextWaveform(const Pulse &P, const MachineConfig &Config, int Indent);

// The PD reset line of every boot as an SVG picture with a time axis in ms
// from the module's entry.
std::string WaveformSvg(const RunInfo &Info, const std::vector<BootOutcome> &Boots);

// 1234567 -> "1,234,567".
std::string Grouped(uint64_t Value);
// Ticks at the module's counter rate in milliseconds.
double TicksToMs(uint64_t Ticks, const MachineConfig &Config);
// "PD Reset\r\n" -> "PD Reset\\r\\n", quoted.
std::string Quoted(const std::string &Text);

// True when every boot ran without a fault.
bool AllRan(const std::vector<BootOutcome> &Boots);

}  // namespace pulsetrail::emu
