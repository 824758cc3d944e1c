// A PEI phase on the emulated platform: the flash laid out, a PEI core's
// state (services, PPIs, HOB list) served by the host, each PEIM's entry
// called in dispatch order with a budget of instructions, and everything
// the modules did to the devices, in order, for the report.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/announced_volumes.h"
#include "tools/emulate/dispatcher.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/memory_phase.h"
#include "tools/emulate/pci_bus.h"
#include "tools/emulate/pei_services.h"
#include "tools/emulate/user_devices.h"

namespace pulsetrail::emu {

// The pre-memory heap the HOB list lives in: cache-as-RAM above the stack.
constexpr uint32_t PEI_HEAP_BASE = 0xFEF80000;
constexpr uint32_t PEI_HEAP_SIZE = 0x40000;

// A firmware module that announces its entry through a module's debug
// channel: "NAME.ENTRY([GUID])".
struct Announcer {
  std::string Name;
  std::string Guid;  // text form
};

struct PeiRunOptions {
  MachineConfig Config;  // boot mode, CPUID, RTC, counter
  std::vector<PortSpec> Ports;
  std::vector<MmioSpec> Mmio;
  std::vector<PciDeviceSpec> Pci;  // reached through 0xCF8/0xCFC and the PPI
  // Per module entry: the machine's budget for a call unless the user sets
  // one. A PEIM of this bench returns within a few million (pulsetrail's
  // 100 ms hold at the fallback rate is about 5.5 million); a spin never does.
  uint64_t MaxInstructions = MachineConfig{}.InstructionLimit;
  // For the whole phase: every entry, notification and callback together.
  // 0: PHASE_BUDGET_FACTOR times the per-call budget.
  uint64_t PhaseInstructions = 0;
  // The board's memory, which a memory-init module installs part or all of.
  uint64_t MemoryBase = DEFAULT_MEMORY_BASE;
  uint64_t MemorySize = DEFAULT_MEMORY_SIZE;
  bool Strict = false;       // an unmodelled service faults
  bool AnnounceCore = true;  // the emulator announces the PEI core's entry
  // Modules whose entry is announced through the first module's debug
  // channel, as their own messages would on a board: Before the dispatch
  // (after the PEI core), After it once every module dispatched returned.
  // One of these that faults or hangs ends the phase (the emulator's own
  // announcement of the core does not: the modules still run).
  std::vector<Announcer> AnnounceBefore, AnnounceAfter;
  std::array<uint8_t, 256> Cmos{};  // extended CMOS before the run
  // Called with the machine once it is set up, before anything runs (a
  // debugger or a coverage counter attaches its code observer here).
  std::function<void(Machine &)> Attach;
  // Called with a module's image and its copy in permanent memory once the
  // copy is written, before it runs (a debugger loads its symbols there).
  std::function<void(const LoadedImage &Original, const LoadedImage &Copy)> Copied;
};

// One module's entry, or a notification the core ran for it.
struct PeiCall {
  size_t Module = 0;  // index into Layout.Modules
  std::string What;   // "_ModuleEntryPoint", "notify 7A3F...", "PEI core entry"
  CallResult Call;
  std::vector<ServiceCall> Services;     // the services it called, in order
  std::array<uint8_t, 256> CmosAfter{};  // the extended CMOS when it ended
  // The module whose entry the call announced through Module's channel.
  std::optional<Announcer> Announced;
};

// An inner volume the core announced: its FV-image file was dispatched
// (its dependency held), and the FV-info PPI was installed for it; or a
// volume a module announced by installing that PPI itself.
struct VolumeAnnouncement {
  size_t Volume = 0;  // index into Layout.Reached
  uint32_t Pass = 1;
  std::string Depex;  // the verdict that let its file be processed, or "announced by <module>"
  size_t After = 0;   // the module steps dispatched before it
  EntryRun Run;       // returned, or the notification that failed
};

// A module's second run, from its copy in permanent memory.
struct ShadowRun {
  size_t Module = 0;     // index into Layout.Modules
  uint32_t Address = 0;  // where the copy's image base is, 0 when not copied
  uint32_t Size = 0;     // the bytes it spans from there
  LoadedImage Copy;      // the copy as it runs (for coverage and symbols)
  std::string Problem;   // why it was not run
  EntryRun Run;
};

struct PeiRunResult {
  FlashLayout Layout;
  DispatchResult Dispatch;                    // File indices are Layout.Modules indices
  std::vector<VolumeAnnouncement> Announced;  // in the order announced
  // Inner volumes never announced (index into Layout.Reached), and why.
  std::vector<std::pair<size_t, std::string>> NotAnnounced;
  // FV-info PPIs modules installed that the core did not take (or took as
  // a repeat of a volume it knew), at most VOLUME_REFUSAL_LIMIT, and how
  // many more there were.
  std::vector<VolumeRefusal> RefusedVolumes;
  uint64_t RefusedVolumesLeftOut = 0;
  std::vector<PeiCall> Calls;        // in the order they ran
  PeiPhase Phase;                    // PPIs, status codes, unsupported services, reset
  std::vector<sim::Access> Devices;  // POST codes, UART bytes, logged ports and MMIO
  std::string Uart;
  // Hardware records past what a phase keeps (DEVICE_LOG_LIMIT of the named
  // devices, PHASE_EVENT_LIMIT of the platform's over all calls), and UART
  // bytes past UART_TEXT_LIMIT: counted, not kept.
  uint64_t RecordsLeftOut = 0;
  uint64_t UartLeftOut = 0;
  std::array<uint8_t, 256> CmosAfter{};
  std::string CoreAnnouncer;  // the module whose channel announced the core, "" if none
  uint64_t Budget = 0;
  uint64_t PhaseBudget = 0;        // instructions for the whole phase
  uint64_t PhaseInstructions = 0;  // of those, run
  HobListShape HobsAtStart, HobsAtEnd;
  std::optional<MemorySwitch> Switch;  // permanent memory taken into use
  std::vector<ShadowRun> Shadowed;     // in the order they ran
};

// The most records of the platform's devices (CMOS, RTC, pad, counter) the
// calls of a phase keep together; each call keeps at most its own limit.
constexpr size_t PHASE_EVENT_LIMIT = 200'000;

// The most dispatch notifications a phase runs: a notification that
// installs the PPI it waits for again makes a chain without end.
constexpr size_t NOTIFICATION_RUN_LIMIT = 100'000;

// The phase's budget when none is set, in per-call budgets: ten modules'
// worth at the most each may take.
constexpr uint64_t PHASE_BUDGET_FACTOR = 10;

// Runs the PEI phase of the volume or flash image at Path. Throws Error for
// input that cannot be laid out; a module that faults, hangs or resets the
// platform ends the phase and is reported, not thrown.
PeiRunResult RunPeiPhase(const std::string &Path, const PeiRunOptions &Options);
PeiRunResult RunPeiPhase(FlashLayout Layout, const PeiRunOptions &Options);

// The GUID the emulator announces the PEI core with.
extern const char *const EMULATED_PEI_CORE_GUID;

}  // namespace pulsetrail::emu
