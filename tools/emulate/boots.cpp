#include "tools/emulate/boots.h"

#include <filesystem>

#include <fmt/core.h>

#include "tools/emulate/calls.h"
#include "tools/image/ffs.h"

namespace pulsetrail::emu {

namespace {

// The scenario's modules. The GUIDs are the scenario's own, made up for it.
const Announcer PEI_CORE{"PEICORE", EMULATED_PEI_CORE_GUID};
const Announcer PLATFORM{"PLATFORMPEI", "12C42249-78C0-4EF9-AE1C-422ECBF7DC3E"};
const Announcer MEMORY{"MEMORYINIT", "C3BE798E-3F6F-4C46-8C30-6ABD336B4D40"};
const Announcer S3_RESUME{"S3RESUME", "46092C37-5148-4CF4-B8C5-8116D6C289CC"};
const Announcer HIBERNATE{"S4RESUME", "A33B80C0-82D3-4E8D-927C-EE13CA4FE143"};

}  // namespace

FlashLayout LayOutModule(const LoadedImage &Image) {
  FlashLayout L;
  L.Path = Image.Path;
  L.Base = Image.LoadAddress;
  L.Mapped = Image;
  ReachedVolume Where;
  Where.Base = Image.LoadAddress;
  Where.Length = Image.Bytes.size();
  Where.Label = fmt::format("the image at 0x{:08X}", Image.LoadAddress);
  L.Reached.push_back(std::move(Where));
  FlashModule Mod;
  Mod.File.UiName = std::filesystem::path(Image.Path).stem().string();
  Mod.File.VolumeBase = Image.LoadAddress;
  // The file handle is opaque to the module; the address of its TE header
  // stands in for it.
  Mod.File.FileAddress = Image.LoadAddress;
  Mod.File.FileType = FV_FILETYPE_PEIM;
  Mod.File.ImageAddress = Image.LoadAddress;
  Mod.File.ImageSize = uint32_t(Image.Bytes.size());
  Mod.Image = Image;
  L.Modules.push_back(std::move(Mod));
  return L;
}

// Takes the first write with bit 0 clear and the first one after it with bit 0 set; all other pad
// writes are skipped. Writes of 1 at tick 10, 0 at 100, 0 at 150 and 1 at 400 give a pulse from
// 100 to 400, held for 300 ticks. Without a release ReleaseTick stays 0, so check Released before
// using HoldTicks.
Pulse FindPulse(const CallResult &Entry) {
  Pulse P;
  for (const Event &E : Entry.Events) {
    if (E.Kind != EventKind::PadWrite) continue;
    if (!P.Asserted && (E.Value & 1) == 0) {
      P.Asserted = true;
      P.AssertTick = E.Tick;
    } else if (P.Asserted && !P.Released && (E.Value & 1) == 1) {
      P.Released = true;
      P.ReleaseTick = E.Tick;
    }
  }
  return P;
}

uint64_t EffectiveTscHz(const MachineConfig &C) {
  uint64_t Hz = TscHzFromCpuid(C.Cpuid15Eax, C.Cpuid15Ebx, C.Cpuid15Ecx);
  return Hz != 0 ? Hz : TSC_FALLBACK_HZ;
}

uint64_t RequestedHoldTicks(const MachineConfig &C) {
  return sim::WaitTicks(EffectiveTscHz(C), PD_RESET_HOLD_US);
}

double TicksToMs(uint64_t Ticks, const MachineConfig &Config) {
  return static_cast<double>(Ticks) * 1000.0 / static_cast<double>(EffectiveTscHz(Config));
}

PulseReport MeasurePulse(const Pulse &P, const MachineConfig &Config) {
  PulseReport R;
  R.Line = P;
  R.RequiredTicks = RequestedHoldTicks(Config);
  if (P.Asserted) R.AssertMs = TicksToMs(P.AssertTick - Config.TscStart, Config);
  if (P.Asserted && P.Released) {
    R.HoldTicks = P.HoldTicks();
    R.Sufficient = R.HoldTicks >= R.RequiredTicks;
    R.ReleaseMs = TicksToMs(P.ReleaseTick - Config.TscStart, Config);
    R.HoldMs = TicksToMs(R.HoldTicks, Config);
  }
  return R;
}

BootOutcome RunBoot(const LoadedImage &Image, const MachineConfig &Base, const BootPlan &Plan,
                    std::array<uint8_t, 256> &Cmos) {
  if (!Plan.Before.empty() || !Plan.After.empty()) SymbolAddress(Image, "TrailDebugPrint");
  PeiRunOptions O;
  O.Config = Base;
  O.Config.Rtc = Plan.Rtc;
  O.Config.BootMode = Plan.BootMode;
  O.Config.BootModeStatus = Plan.BootModeStatus;
  O.Config.Attach = nullptr;
  O.Attach = Base.Attach;
  O.MaxInstructions = Base.InstructionLimit;
  O.AnnounceCore = false;  // the plan names the PEI core among its modules
  O.AnnounceBefore = Plan.Before;
  O.AnnounceAfter = Plan.After;
  O.Cmos = Cmos;
  BootOutcome Out;
  Out.Plan = Plan;
  Out.Run = RunPeiPhase(LayOutModule(Image), O);
  for (const PeiCall &C : Out.Run.Calls) {
    StepOutcome S;
    if (C.Announced) {
      S.Label = C.Announced->Name;
      S.Guid = C.Announced->Guid;
    } else {
      S.IsEntry = true;
      S.Label = "_ModuleEntryPoint";
    }
    S.Call = C.Call;
    Out.Failed = Out.Failed || S.Call.Failure.has_value();
    Out.Steps.push_back(std::move(S));
  }
  Cmos = Out.Run.CmosAfter;
  Out.CmosAfter = Cmos;
  Out.Options = std::move(O);
  return Out;
}

std::vector<BootOutcome> RunBoots(const LoadedImage &Image, const MachineConfig &Base,
                                  const std::vector<BootPlan> &Plans,
                                  std::array<uint8_t, 256> &Cmos) {
  std::vector<BootOutcome> Boots;
  for (const BootPlan &P : Plans) {
    Boots.push_back(RunBoot(Image, Base, P, Cmos));
    // The failed boot stays in the list as its last element, so the result can be shorter than
    // Plans.
    if (Boots.back().Failed) break;
  }
  return Boots;
}

std::vector<BootPlan> DefaultScenario() {
  return {
      {"cold boot", {2026, 12, 24, 23, 58, 10}, 0x00, 0, {PEI_CORE, PLATFORM}, {MEMORY}},
      {"normal boot", {2026, 12, 25, 8, 15, 42}, 0x00, 0, {PEI_CORE, PLATFORM}, {MEMORY}},
      {"S3 resume", {2026, 12, 25, 14, 37, 5}, 0x11, 0, {PEI_CORE, PLATFORM}, {S3_RESUME}},
      {"S4 resume", {2026, 12, 26, 7, 2, 30}, 0x05, 0, {PEI_CORE, PLATFORM}, {HIBERNATE}},
  };
}

BootPlan AnnouncedBoot(uint32_t Mode, const RtcTime &Rtc) {
  BootPlan P;
  P.Rtc = Rtc;
  P.BootMode = Mode;
  P.Before = {PEI_CORE, PLATFORM};
  // The mode picks the title and the module that follows. An unlisted mode such as 0x20 gets the
  // title "boot with mode 0x20" and the same follower as a normal boot.
  switch (Mode) {
    case 0x11:
      P.Title = "S3 resume";
      P.After = {S3_RESUME};
      break;
    case 0x05:
      P.Title = "S4 resume";
      P.After = {HIBERNATE};
      break;
    case 0x00:
      P.Title = "normal boot";
      P.After = {MEMORY};
      break;
    default:
      P.Title = fmt::format("boot with mode 0x{:02X}", Mode);
      P.After = {MEMORY};
      break;
  }
  return P;
}

std::vector<Announcer> ScenarioModules() {
  return {PEI_CORE, PLATFORM, MEMORY, S3_RESUME, HIBERNATE};
}

}  // namespace pulsetrail::emu
