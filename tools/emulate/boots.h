// Boots of the emulated platform: what happens in each (which modules
// announce their entry through the image's debug channel, and the boot mode
// the image's entry point sees), and what came of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/calls.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/pei_run.h"

namespace pulsetrail::emu {

struct BootPlan {
  std::string Title;  // "cold boot", "S3 resume", ...
  RtcTime Rtc;
  uint32_t BootMode = 0;
  uint32_t BootModeStatus = 0;
  std::vector<Announcer> Before;  // announce before the module runs
  std::vector<Announcer> After;   // and after it
};

struct StepOutcome {
  bool IsEntry = false;  // the module's entry point; otherwise an announcement
  std::string Label;     // module name, or "_ModuleEntryPoint"
  std::string Guid;      // announcements
  CallResult Call;
};

struct BootOutcome {
  BootPlan Plan;
  std::vector<StepOutcome> Steps;  // the phase's calls, in order
  std::array<uint8_t, 256> CmosAfter{};
  bool Failed = false;    // a step faulted; later steps were not run
  PeiRunOptions Options;  // the phase the boot ran, and what came of it
  PeiRunResult Run;
};

// The PD reset pulse of an entry run, read off its pad writes.
struct Pulse {
  bool Asserted = false;  // a write with bit 0 clear was seen
  bool Released = false;  // followed by a write with bit 0 set
  uint64_t AssertTick = 0;
  uint64_t ReleaseTick = 0;
  uint64_t HoldTicks() const { return ReleaseTick - AssertTick; }
};
Pulse FindPulse(const CallResult &Entry);

// The counter rate the module works with on this configuration: from CPUID
// leaf 0x15, or the module's fallback when that does not enumerate one.
uint64_t EffectiveTscHz(const MachineConfig &Config);
// Ticks the module must hold the line for: rate x 100 ms.
uint64_t RequestedHoldTicks(const MachineConfig &Config);
// Ticks at the module's counter rate in milliseconds.
double TicksToMs(uint64_t Ticks, const MachineConfig &Config);

// A pulse with every figure a report shows of it, worked out once: its
// edges in ms of counter time since the counter's start, its hold in ticks
// and ms, the hold the module must keep and whether the hold kept it.
struct PulseReport {
  Pulse Line;
  uint64_t HoldTicks = 0;      // released: ReleaseTick - AssertTick
  uint64_t RequiredTicks = 0;  // RequestedHoldTicks
  bool Sufficient = false;     // released after at least RequiredTicks
  double AssertMs = 0, ReleaseMs = 0, HoldMs = 0;
};
PulseReport MeasurePulse(const Pulse &P, const MachineConfig &Config);

// The layout of a module alone, where its image was loaded: one module,
// its file handle the address of its image, in a span of its own and no
// volume around it; the phase the emulated boots run.
FlashLayout LayOutModule(const LoadedImage &Image);

// Runs one boot as a PEI phase of the image alone (RunPeiPhase over
// LayOutModule): the plan's modules announced through the image's channel
// before and after its entry, the plan's boot mode and RTC, on a machine
// made for it (a reset: counter from TscStart), with the extended CMOS
// carried in and out through Cmos. Throws Error when the plan announces
// modules and the image's link map does not name TrailDebugPrint.
BootOutcome RunBoot(const LoadedImage &Image, const MachineConfig &Base, const BootPlan &Plan,
                    std::array<uint8_t, 256> &Cmos);

// The boots `pulsetrail emulate` runs with no mode: cold, normal, S3, S4.
std::vector<BootPlan> DefaultScenario();

// One boot of the scenario's kind with this boot mode: the PEI core and the
// platform module announce their entry, the module runs, and the mode's own
// module follows (S3RESUME, S4RESUME, MEMORYINIT otherwise), so that with a
// CMOS carried from run to run the trail moves like on a board.
BootPlan AnnouncedBoot(uint32_t Mode, const RtcTime &Rtc);

// Every module the scenario knows, for naming fingerprints in the trail.
std::vector<Announcer> ScenarioModules();

// Runs the boots in order on the one extended CMOS, stopping after the
// first that faults.
std::vector<BootOutcome> RunBoots(const LoadedImage &Image, const MachineConfig &Base,
                                  const std::vector<BootPlan> &Plans,
                                  std::array<uint8_t, 256> &Cmos);

}  // namespace pulsetrail::emu
