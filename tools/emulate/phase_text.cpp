// The text of a PEI phase's report, formatted from its record
// (pei_report.h): the input and budget, the order of dispatch, the
// timeline, the pulses, the UART text, and the trail after the run.
#include <algorithm>

#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/guid.h"
#include "tools/common/status.h"
#include "tools/emulate/memory_report.h"
#include "tools/emulate/report.h"
#include "tools/emulate/user_devices.h"
#include "tools/trail/names.h"

namespace pulsetrail::emu {

namespace {

std::string TrailName(const NameTable *Names, const TrailRecord &Rec) {
  if (!Names) return "";
  const auto &Found = LookupNames(*Names, Rec.Fingerprint);
  if (Found.empty()) return "?";
  return Found.front().Name + (IsAmbiguous(Found) ? " (ambiguous)" : "");
}

}  // namespace

std::string PhaseText(const RunReport &Report) {
  const PhaseReport &P = *Report.Phase;
  const RunInfo &Info = Report.Info;
  const PeiRunResult &R = P.Run;
  const FlashLayout &L = R.Layout;
  const MachineConfig &Cfg = Info.Config;
  std::string Out;
  // Below 80 columns, as in a plain run: the rows of messages cut to the
  // terminal, every other line wrapped at its words.
  auto Say = [&](const std::string &Line) { Out += WrappedRow(Line, Info.Width); };
  Say("pulsetrail emulate --dispatch: a PEI phase, each module run instruction by instruction on "
      "an emulated IA-32 platform\n");
  Say(fmt::format(
      "  input       {} ({} at 0x{:08X}, {} PEIM{})\n", L.Path,
      L.LoneVolume ? "a volume" : fmt::format("a flash image with {} volume(s)", L.ImageVolumes),
      L.Base, L.Modules.size(), L.Modules.size() == 1 ? "" : "s"));
  if (!L.LoneVolume && !L.Reached.empty()) {
    const ReachedVolume &V = L.Reached[0];
    Say(fmt::format("  volume      0x{:08X} dispatched (volume {} of {}{})\n", V.Base, V.TopIndex,
                    L.ImageVolumes, V.HoldsPeiCore ? ", the one holding the PEI core" : ""));
  }
  if (L.LoadArea)
    Say(fmt::format("              PE32 images loaded into RAM from 0x{:08X}\n", L.LoadArea));
  if (L.DecodedArea)
    Say(fmt::format("              decoded volumes and FV-info PPIs in RAM from 0x{:08X}\n",
                    L.DecodedArea));
  for (const DamageRecord &D : L.Damage) Say(fmt::format("  damaged     {}\n", D.Line()));
  const char *ModeName = BootModeName(Cfg.BootMode);
  Out += fmt::format("  boot mode   0x{:02X}{}{}\n", Cfg.BootMode, *ModeName ? " " : "", ModeName);
  Say(fmt::format(
      "  budget      {} instructions per module entry or notification, {} for the whole phase "
      "({} run)\n",
      Grouped(R.Budget), Grouped(R.PhaseBudget), Grouped(R.PhaseInstructions)));
  std::string Devices;
  for (const PortSpec &S : P.Options.Ports) {
    Devices +=
        (Devices.empty() ? "" : ", ") +
        (S.Role == PortRole::Uart ? fmt::format("uart at 0x{:X}-0x{:X}", S.Port, S.Port + 7)
                                  : fmt::format("port 0x{:X} {}", S.Port, PortRoleName(S.Role)));
  }
  for (const MmioSpec &M : P.Options.Mmio) {
    Devices += (Devices.empty() ? "" : ", ") +
               fmt::format("{} 0x{:08X}+0x{:X}", M.Role == MmioRole::Ram ? "ram" : "logged ram",
                           M.Address, M.Size);
  }
  Say(fmt::format("  devices     RTC and CMOS (0x70-0x73), PD reset pad, CPUID 0x15, counter{}{}\n",
                  Devices.empty() ? "" : "; ", Devices));
  Say(fmt::format("  CMOS        {}\n", Info.CmosOrigin));

  Out += fmt::format("\n  dispatch order ({} pass{})\n", R.Dispatch.Passes,
                     R.Dispatch.Passes == 1 ? "" : "es");
  for (size_t N = 0; N < P.Steps.size(); ++N) {
    const DispatchStep &S = R.Dispatch.Steps[N];
    const PhaseStep &Step = P.Steps[N];
    const FlashModule &M = L.Modules[S.File];
    std::string Where =
        M.Problem.empty()
            ? fmt::format("{}{} at 0x{:08X}",
                          M.File.ImageForm == PeimFile::Form::Te ? "TE" : "PE32",
                          M.InRam && M.File.ImageForm == PeimFile::Form::Te ? " loaded" : "",
                          M.Image.LoadAddress)
            : "not runnable";
    Say(fmt::format("    {:>2}. {:<12} {}  {}, pass {}, depex {}\n", N + 1, M.File.Label(),
                    GuidText(M.File.Name), Where, S.Pass, S.Depex));
    if (M.Volume != 0) Say(fmt::format("        from the {}\n", L.Reached[M.Volume].Label));
    Say(fmt::format("        {}{}\n", Step.Result,
                    Step.EntryInstructions
                        ? fmt::format(", {} instructions", Grouped(*Step.EntryInstructions))
                        : ""));
  }
  if (L.Reached.size() > 1) {
    const bool ByModules =
        std::any_of(L.Reached.begin(), L.Reached.end(),
                    [](const ReachedVolume &V) { return !V.AnnouncedBy.empty(); });
    const bool InFiles = std::any_of(L.Reached.begin(), L.Reached.end(),
                                     [](const ReachedVolume &V) { return V.Parent.has_value(); });
    Out += InFiles && ByModules ? "\n  volumes in FV-image files and announced by modules\n"
           : InFiles            ? "\n  volumes in FV-image files\n"
                                : "\n  volumes announced by modules\n";
    for (const VolumeAnnouncement &A : R.Announced) {
      const ReachedVolume &V = L.Reached[A.Volume];
      Say(fmt::format("    {}\n", V.Label));
      Say(fmt::format(
          "        0x{:X} bytes, announced through the FV-info PPI in pass {}, after {} "
          "module{} ({}){}\n",
          V.Length, A.Pass, A.After, A.After == 1 ? "" : "s", A.Depex,
          A.Run.How == EntryRun::End::Returned && A.Run.Status == 0 ? ""
                                                                    : "; " + EntryRunText(A.Run)));
    }
    for (const auto &[K, Why] : R.NotAnnounced) {
      Say(fmt::format("    {}\n", L.Reached[K].Label));
      Say(fmt::format("        not announced: {}\n", Why));
    }
  }
  if (!R.RefusedVolumes.empty()) {
    Out += "\n  FV-info PPIs the core did not take\n";
    for (const VolumeRefusal &V : R.RefusedVolumes) {
      Say(fmt::format("    {:<12} PPI at 0x{:08X}{}: {}\n", V.Module, V.Ppi,
                      V.Times > 1 ? fmt::format(" (x {})", V.Times) : "", V.Reason));
    }
    if (R.RefusedVolumesLeftOut) {
      Say(fmt::format("    and {} more, not kept (at most {} are)\n", R.RefusedVolumesLeftOut,
                      VOLUME_REFUSAL_LIMIT));
    }
  }
  if (!R.Dispatch.NotDispatched.empty()) {
    Out += "  not dispatched\n";
    for (const auto &[File, Why] : R.Dispatch.NotDispatched) {
      Say(fmt::format("    {:<12} {}: {}\n", L.Modules[File].File.Label(),
                      GuidText(L.Modules[File].File.Name), Why));
    }
  }

  if (MemoryPhaseUsed(R)) Out += PermanentMemoryText(R);

  Out += "\n  timeline (ms of counter time from the start of the phase)\n";
  for (const PhaseRow &Rw : P.Timeline) {
    std::string Line =
        fmt::format("    {:>10.3f}  {:<12} {}\n", TicksToMs(Rw.Tick, Cfg), Rw.Module, Rw.Text);
    Out += Rw.Text.rfind("TrailDebugPrint ", 0) == 0 ? FittedRow(Line, Info.Width)
                                                     : WrappedRow(Line, Info.Width);
  }
  if (R.Phase.CallsLeftOut) {
    Say(fmt::format(
        "    {} more service call{} left out: the log keeps {} entries (repeated calls fold into "
        "one)\n",
        Grouped(R.Phase.CallsLeftOut), R.Phase.CallsLeftOut == 1 ? "" : "s",
        Grouped(SERVICE_LOG_LIMIT)));
  }
  if (R.RecordsLeftOut) {
    Say(
        fmt::format("    {} more hardware record{} left out: a phase keeps {} of the named devices "
                    "and {} of the platform's\n",
                    Grouped(R.RecordsLeftOut), R.RecordsLeftOut == 1 ? "" : "s",
                    Grouped(DEVICE_LOG_LIMIT), Grouped(PHASE_EVENT_LIMIT)));
  }
  if (R.UartLeftOut) {
    Say(fmt::format("    {} more UART byte{} left out: a phase keeps {} bytes of its text\n",
                    Grouped(R.UartLeftOut), R.UartLeftOut == 1 ? "" : "s",
                    Grouped(UART_TEXT_LIMIT)));
  }
  if (R.Phase.DispatchNotifiesDropped) {
    Say(fmt::format(
        "    {} dispatch notification{} not run: at most {} wait for a module to return, and a "
        "phase runs at most {}\n",
        Grouped(R.Phase.DispatchNotifiesDropped), R.Phase.DispatchNotifiesDropped == 1 ? "" : "s",
        Grouped(NOTIFICATION_LIMIT), Grouped(NOTIFICATION_RUN_LIMIT)));
  }
  for (const auto &[Module, Pulse] : P.Pulses) {
    Out += fmt::format("\n  PD reset line, driven by {}\n", L.Modules[Module].File.Label());
    Out += Pulse.Line.Released ? TextWaveform(Pulse, 4, Info.Width, Info.Unicode)
                               : "    driven low and never released\n";
  }
  if (!P.UartLines.empty()) {
    Out += "\n  UART output\n";
    for (const std::string &Line : P.UartLines) Out += FittedRow("    " + Line + "\n", Info.Width);
  }
  if (!R.Phase.StatusCodes.empty()) {
    Out += "\n  status codes reported\n";
    for (const StatusCodeReport &S : R.Phase.StatusCodes) {
      Say(fmt::format("    {:<12} type 0x{:08X} value 0x{:08X} instance {}{}\n", S.Module, S.Type,
                      S.Value, S.Instance, S.CallerId.empty() ? "" : " from " + S.CallerId));
    }
    if (R.Phase.StatusCodesLeftOut) {
      Say(fmt::format("    {} more status code{} left out: a phase keeps {}\n",
                      Grouped(R.Phase.StatusCodesLeftOut),
                      R.Phase.StatusCodesLeftOut == 1 ? "" : "s", Grouped(STATUS_CODE_LIMIT)));
    }
  }
  if (!R.Phase.Unsupported.empty()) {
    Out += "\n";
    Say(fmt::format("  services called that the bench does not model (they returned {})\n",
                    StatusName(STATUS_UNSUPPORTED)));
    for (const std::string &U : R.Phase.Unsupported) Say("    " + U + "\n");
  }
  if (R.Phase.ResetBy) {
    Out += "\n";
    Say(fmt::format("  {} called ResetSystem: the run stopped there\n", *R.Phase.ResetBy));
  }

  const TrailReport &T = P.Trail;
  Out += "\n";
  Say(fmt::format("  boot trail in extended CMOS after the run: {}, {} earlier boot{} kept\n",
                  T.Initialised ? "initialised" : "NOT initialised", T.Count,
                  T.Count == 1 ? "" : "s"));
  auto Line = [&](const std::string &Label, const TrailRecord &Rec) {
    const auto &F = Rec.Fingerprint;
    Out +=
        fmt::format("    {:<13}{:<13}{:02X} {:02X} {:02X} {:02X} {:02X}  {:02}/{:02} {:02}:{:02}\n",
                    Label, TrailName(Info.Names, Rec), F[0], F[1], F[2], F[3], F[4], Rec.Month,
                    Rec.Day, Rec.Hour, Rec.Minute);
  };
  Line("entered last", T.Current);
  for (size_t I = 0; I < T.Archived.size(); ++I)
    Line(fmt::format("archived {}", I + 1), T.Archived[I]);
  std::string Last = TrailName(Info.Names, T.Current);
  if (P.EndedInHang) {
    Say(fmt::format(
        "  the trail names {} as the module entered last: on a board that hung here, this is "
        "what `pulsetrail trail` reads after the reset\n",
        Last.empty() ? "the fingerprint above" : Last));
  }
  return Out;
}

}  // namespace pulsetrail::emu
