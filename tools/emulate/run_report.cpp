#include "tools/emulate/run_report.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "sim/cmos.h"

namespace pulsetrail::emu {

namespace {

// What a module-entry message did to the trail, read off the registers it
// wrote.
std::string TrailEffect(const std::set<unsigned> &Regs) {
  if (Regs.empty()) return "";
  if (Regs.count(0x98)) return "set up afresh, this entry -> slot 0";
  std::vector<int> Archived;
  for (int Slot = 1; Slot <= 3; ++Slot) {
    if (Regs.count(0xA0 + 8 * Slot)) Archived.push_back(Slot);
  }
  if (Archived.size() == 1) {
    return fmt::format("previous boot -> slot {}, this entry -> slot 0", Archived[0]);
  }
  if (Archived.size() == 3) {
    return "history full: slots move down, previous boot -> slot 3, this entry -> slot 0";
  }
  return "this entry -> slot 0";
}

StepReport ReportStep(StepOutcome Outcome) {
  StepReport S;
  const CallResult &C = Outcome.Call;
  for (const Event &E : C.Events) {
    if (E.Kind == EventKind::Message) S.Messages.push_back(E.Text);
  }
  const std::vector<uint8_t> Written = sim::WrittenRegisters(C.Events);
  const std::set<unsigned> Regs(Written.begin(), Written.end());
  S.RegistersWritten.assign(Regs.begin(), Regs.end());
  S.RegistersText = sim::RegisterRanges(Written);
  S.TrailEffect = TrailEffect(Regs);
  if (Outcome.IsEntry) S.PdReset = FindPulse(C);
  S.TouchedHardware = std::any_of(C.Events.begin(), C.Events.end(), [](const Event &E) {
    return E.Kind != EventKind::GetBootMode && E.Kind != EventKind::Cpuid &&
           E.Kind != EventKind::Rdtsc;
  });
  S.Outcome = std::move(Outcome);
  return S;
}

}  // namespace

RunReport BuildRunReport(const RunInfo &Info, std::vector<BootOutcome> Boots,
                         const std::array<uint8_t, 256> &Cmos) {
  RunReport R;
  R.Info = Info;
  R.CmosAfter = Boots.empty() ? Cmos : Boots.back().CmosAfter;
  const MachineConfig &Cfg = Info.Config;
  R.TscHz = EffectiveTscHz(Cfg);
  R.TscEnumerated = TscHzFromCpuid(Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx, Cfg.Cpuid15Ecx) != 0;
  R.HoldTicksRequired = RequestedHoldTicks(Cfg);
  for (const char *Name : {"TrailDebugPrint", "FormatToBuffer", "FormatVariadic"}) {
    auto It = Info.Image->Symbols.find(Name);
    if (It != Info.Image->Symbols.end()) {
      R.Symbols.emplace_back(Name, Info.Image->ImageBase + It->second);
    }
  }
  for (BootOutcome &B : Boots) {
    BootReport BR;
    BR.Plan = std::move(B.Plan);
    BR.Failed = B.Failed;
    BR.CmosAfter = B.CmosAfter;
    for (StepOutcome &S : B.Steps) {
      R.Instructions += S.Call.Instructions;
      R.PeakStack = std::max(R.PeakStack, S.Call.PeakStack);
      BR.Steps.push_back(ReportStep(std::move(S)));
    }
    if (Info.ShowTrail) {
      BR.Trail = DecodeTrail(std::span<const uint8_t>(BR.CmosAfter.data(), BR.CmosAfter.size()));
    }
    R.AllRan = R.AllRan && !BR.Failed;
    R.Boots.push_back(std::move(BR));
  }
  return R;
}

RunReport BuildPhaseRunReport(const RunInfo &Info, PeiRunOptions Options, PeiRunResult Run) {
  RunReport R;
  R.Info = Info;
  R.Info.Image = nullptr;
  R.Info.Config = Options.Config;
  R.Info.Config.Attach = nullptr;
  R.Info.Config.Progress = nullptr;
  R.CmosAfter = Run.CmosAfter;
  R.Phase = BuildPhaseReport(std::move(Options), std::move(Run), Info.Trace);
  R.AllRan = R.Phase->Ran;
  return R;
}

}  // namespace pulsetrail::emu
