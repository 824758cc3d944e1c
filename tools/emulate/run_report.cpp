#include "tools/emulate/run_report.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

#include "sim/cmos.h"
#include "tools/common/number.h"
#include "tools/common/quoted.h"
#include "tools/emulate/disasm.h"
#include "tools/emulate/symbols.h"

namespace pulsetrail::emu {

namespace {

// What a module-entry message did to the trail, read off the registers it
// wrote.
std::string TrailEffect(const std::set<unsigned> &Regs) {
  if (Regs.empty()) return "";
  // Tested first, as a write to 0x98 decides the answer whatever slots were written besides.
  if (Regs.count(0x98)) return "set up afresh, this entry -> slot 0";
  std::vector<int> Archived;
  for (int Slot = 1; Slot <= 3; ++Slot) {
    // Slots are 8 registers apart, so slots 1 to 3 are recognised by a write to 0xA8, 0xB0 or
    // 0xB8.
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

std::string Instruction(const LoadedImage &Image, uint32_t Eip) {
  if (Eip < Image.LoadAddress || Eip >= Image.LoadAddress + Image.Bytes.size()) return "";
  size_t Off = Eip - Image.LoadAddress;
  std::vector<uint8_t> Code(Image.Bytes.begin() + Off,
                            Image.Bytes.begin() + std::min(Off + 15, Image.Bytes.size()));
  return DisassembleOne(Code, Eip);
}

// Every hardware access of a call, runs of counter reads folded into one;
// a CMOS data access named with the register its index port chose.
std::vector<TraceRow> TraceRows(const LoadedImage &Image, const MachineConfig &Cfg,
                                const CallResult &Call) {
  std::vector<TraceRow> Rows;
  unsigned StdIndex = 0, ExtIndex = 0;
  for (const Event &E : Call.Events) {
    std::string What;
    switch (E.Kind) {
      case EventKind::PortWrite:
        if (E.Address == 0x70) StdIndex = E.Value & 0x7F;
        if (E.Address == 0x72) ExtIndex = E.Value;
        What = fmt::format("OUT  port 0x{:02X} <- 0x{:02X}", E.Address, E.Value);
        if (E.Address == 0x73)
          What += fmt::format("   extended CMOS 0x{:02X} = 0x{:02X}", ExtIndex, E.Value);
        break;
      case EventKind::PortRead:
        What = fmt::format("IN   port 0x{:02X} -> 0x{:02X}", E.Address, E.Value);
        if (E.Address == 0x71) What += fmt::format("   RTC register 0x{:02X}", StdIndex);
        if (E.Address == 0x73) What += fmt::format("   extended CMOS 0x{:02X}", ExtIndex);
        break;
      case EventKind::PadWrite:
        What = fmt::format("MMIO 0x{:08X} <- 0x{:08X} ({} bytes)", E.Address, E.Value, E.Size);
        break;
      case EventKind::Cpuid:
        What = fmt::format("CPUID leaf 0x{:X} -> EAX 0x{:X} EBX 0x{:X} ECX 0x{:X}", E.Address,
                           E.Value, E.Extra, E.Extra2);
        break;
      case EventKind::GetBootMode:
        What = fmt::format("GetBootMode -> mode 0x{:02X}, status 0x{:08X}", E.Value, E.Extra);
        break;
      case EventKind::Message:
        What = fmt::format("message {} ({} characters)", Quoted(E.Text), E.Value);
        break;
      case EventKind::Rdtsc:
        What = E.Count == 1
                   ? fmt::format("RDTSC -> {}", Grouped(E.Value64))
                   : fmt::format("RDTSC x{} -> {} ... {} (spinning with PAUSE)", Grouped(E.Count),
                                 Grouped(E.Value64), Grouped(E.LastValue64));
        break;
      case EventKind::Pause: What = "PAUSE"; break;
      default: What = sim::Describe(E); break;  // the devices a dispatching run names
    }
    // A loop repeating one access is one record.
    if (E.Count > 1 && E.Kind != EventKind::Rdtsc) {
      What += fmt::format("   x{}, the last at tick {}", Grouped(E.Count),
                          Grouped(E.LastTick - Cfg.TscStart));
    }
    Rows.push_back(
        {E.Tick, std::move(What), E.Eip, SymbolAt(Image, E.Eip), Instruction(Image, E.Eip)});
  }
  return Rows;
}

StepReport ReportStep(const RunInfo &Info, StepOutcome Outcome) {
  StepReport S;
  const CallResult &C = Outcome.Call;
  if (Info.Trace) S.Trace = TraceRows(*Info.Image, Info.Config, C);
  if (C.Failure) {
    S.FaultSymbol = SymbolAt(*Info.Image, C.Failure->Eip);
    S.FaultAt = AddressWithSymbol(*Info.Image, C.Failure->Eip);
  }
  for (const Event &E : C.Events) {
    if (E.Kind == EventKind::Message) S.Messages.push_back(E.Text);
  }
  const std::vector<uint8_t> Written = sim::WrittenRegisters(C.Events);
  const std::set<unsigned> Regs(Written.begin(), Written.end());
  S.RegistersWritten.assign(Regs.begin(), Regs.end());
  S.RegistersText = sim::RegisterRanges(Written);
  S.TrailEffect = TrailEffect(Regs);
  if (Outcome.IsEntry) S.PdReset = MeasurePulse(FindPulse(C), Info.Config);
  S.TouchedHardware = std::any_of(C.Events.begin(), C.Events.end(), [](const Event &E) {
    return E.Kind != EventKind::GetBootMode && E.Kind != EventKind::Cpuid &&
           E.Kind != EventKind::Rdtsc;
  });
  S.Outcome = std::move(Outcome);
  return S;
}

// What stopped a boot in one line: the boot, the call, the fault and where.
std::string FailureLine(const RunReport &Report) {
  for (const PhaseReport &P : Report.Boots) {
    const BootPart &B = *P.Boot;
    for (const StepReport &S : B.Steps) {
      const std::optional<Fault> &F = S.Outcome.Call.Failure;
      if (!F) continue;
      return fmt::format("{}: {}: {} at 0x{:08X} ({})", B.Plan.Title,
                         S.Outcome.IsEntry ? "_ModuleEntryPoint" : "TrailDebugPrint", F->What,
                         F->Eip, S.FaultSymbol);
    }
    if (B.Failed) return B.Plan.Title + ": did not complete";
  }
  return "";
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
    BootPart Part;
    Part.Plan = std::move(B.Plan);
    Part.Failed = B.Failed;
    for (StepOutcome &S : B.Steps) {
      R.Instructions += S.Call.Instructions;
      R.PeakStack = std::max(R.PeakStack, S.Call.PeakStack);
      Part.Steps.push_back(ReportStep(Info, std::move(S)));
    }
    R.AllRan = R.AllRan && !Part.Failed;
    R.Boots.push_back(BuildPhaseReport(std::move(B.Options), std::move(B.Run), Info.Trace));
    R.Boots.back().Boot = std::move(Part);
  }
  R.FailureLine = FailureLine(R);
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
  R.FailureLine = R.Phase->FailureLine;
  return R;
}

}  // namespace pulsetrail::emu
