#include "tools/emulate/pei_report.h"

#include <algorithm>
#include <span>

#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/status.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/report.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail::emu {

namespace {

// One line of the timeline, sorted by tick then by the order it was made.
struct Row {
  uint64_t Tick;
  size_t Order;
  std::string Module;
  std::string Text;
};

std::string Printable(const std::string &S) { return Quoted(S); }

std::vector<Row> Timeline(const PeiRunResult &R, bool Trace) {
  std::vector<Row> Rows;
  size_t Order = 0;
  for (const PeiCall &C : R.Calls) {
    std::string Who =
        C.What.rfind("PEI core", 0) == 0 ? "PEI core" : R.Layout.Modules[C.Module].File.Label();
    Rows.push_back(
        {C.Call.TickStart, Order++, Who, C.What == "_ModuleEntryPoint" ? "entered" : C.What});
    for (const Event &E : C.Call.Events) {
      switch (E.Kind) {
        case EventKind::Message:
          Rows.push_back({E.Tick, Order++, Who, "TrailDebugPrint " + Printable(E.Text)});
          break;
        case EventKind::PadWrite:
          Rows.push_back({E.Tick, Order++, Who,
                          fmt::format("pad 0x{:08X} <- 0x{:08X} (PD reset line {})", E.Address,
                                      E.Value, (E.Value & 1) ? "high" : "low")});
          break;
        case EventKind::GetBootMode: break;  // shown with the services
        default:
          if (Trace) Rows.push_back({E.Tick, Order++, Who, sim::Describe(E)});
          break;
      }
    }
    for (const ServiceCall &S : C.Services) {
      Rows.push_back(
          {S.Tick, Order++, S.Module,
           fmt::format("{}{} -> {}{}", ServiceInfo(S.Index).Name,
                       S.Repeats > 1 ? " x " + Grouped(S.Repeats) : "", StatusNameOrValue(S.Status),
                       S.Detail.empty() ? "" : ": " + S.Detail)});
    }
    // TrailDebugPrint returns nothing: the core's announcement has no result.
    bool HasResult = Who != "PEI core";
    if (C.Call.Failure) {
      Rows.push_back({C.Call.TickEnd, Order++, Who,
                      C.Call.Failure->Hung
                          ? fmt::format("HUNG at {}: {}", SymbolAt(R.Layout, C.Call.Failure->Eip),
                                        C.Call.Failure->What)
                          : fmt::format("FAULT at {}: {}", SymbolAt(R.Layout, C.Call.Failure->Eip),
                                        C.Call.Failure->What)});
    } else if (C.Call.Stopped) {
      Rows.push_back({C.Call.TickEnd, Order++, Who, *C.Call.Stopped});
    } else if (HasResult) {
      Rows.push_back({C.Call.TickEnd, Order++, Who,
                      fmt::format("returned {}", StatusNameOrValue(C.Call.Eax))});
    }
  }
  // Consecutive UART bytes of one module are one line of text.
  for (size_t I = 0; I < R.Devices.size(); ++I) {
    const DeviceEvent &D = R.Devices[I];
    switch (D.What) {
      case DeviceEvent::Kind::PostCode:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("POST code 0x{:02X} (port 0x{:X})", D.Value, D.Address)});
        break;
      case DeviceEvent::Kind::UartByte: {
        std::string Text;
        size_t J = I;
        while (J < R.Devices.size() && R.Devices[J].What == DeviceEvent::Kind::UartByte &&
               R.Devices[J].Module == D.Module) {
          Text += char(R.Devices[J].Value);
          if (R.Devices[J++].Value == '\n') break;
        }
        Rows.push_back(
            {D.Tick, Order++, D.Module, fmt::format("UART 0x{:X} {}", D.Address, Printable(Text))});
        I = J - 1;
        break;
      }
      case DeviceEvent::Kind::PortRead:
      case DeviceEvent::Kind::PortWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("port 0x{:X} {} 0x{:X} ({} byte{})", D.Address,
                                    D.What == DeviceEvent::Kind::PortWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
      case DeviceEvent::Kind::MmioRead:
      case DeviceEvent::Kind::MmioWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("mmio 0x{:08X} {} 0x{:X} ({} byte{})", D.Address,
                                    D.What == DeviceEvent::Kind::MmioWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
      case DeviceEvent::Kind::PciRead:
      case DeviceEvent::Kind::PciWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("pci {} register 0x{:03X} {} 0x{:X} ({} byte{})",
                                    PciLocationText(D.Address >> 12), D.Address & 0xFFF,
                                    D.What == DeviceEvent::Kind::PciWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
    }
  }
  std::stable_sort(Rows.begin(), Rows.end(), [](const Row &A, const Row &B) {
    return A.Tick != B.Tick ? A.Tick < B.Tick : A.Order < B.Order;
  });
  return Rows;
}

std::string TrailName(const NameTable *Names, const TrailRecord &Rec) {
  if (!Names) return "";
  const auto &Found = LookupNames(*Names, Rec.Fingerprint);
  if (Found.empty()) return "?";
  return Found.front().Name + (IsAmbiguous(Found) ? " (ambiguous)" : "");
}

const PeiCall *EntryCall(const PeiRunResult &R, size_t Module) {
  for (const PeiCall &C : R.Calls) {
    if (C.Module == Module && C.What == "_ModuleEntryPoint") return &C;
  }
  return nullptr;
}

}  // namespace

std::string EntryRunText(const EntryRun &E) {
  switch (E.How) {
    case EntryRun::End::Returned: return "returned " + StatusNameOrValue(E.Status);
    case EntryRun::End::Hung: return fmt::format("HUNG: {}; last at {}", E.Detail, E.LastSymbol);
    case EntryRun::End::Faulted:
      return E.LastSymbol.empty() ? "FAULT: " + E.Detail
                                  : fmt::format("FAULT: {} (at {})", E.Detail, E.LastSymbol);
    case EntryRun::End::Reset: return "RESET: " + E.Detail;
  }
  return "";
}

bool PhaseRan(const PeiRunResult &R) {
  for (const DispatchStep &S : R.Dispatch.Steps) {
    if (S.Run.How == EntryRun::End::Hung || S.Run.How == EntryRun::End::Faulted) return false;
  }
  for (const PeiCall &C : R.Calls) {
    if (C.Call.Failure) return false;
  }
  return true;
}

bool ModuleDamaged(const PeiRunResult &R) {
  if (!R.Layout.Damage.empty()) return true;
  for (const FlashModule &M : R.Layout.Modules) {
    if (!M.Problem.empty()) return true;
    if (M.File.Depex && EvaluateDepex(*M.File.Depex, [](const Guid &) { return false; }).Result ==
                            DepexVerdict::Kind::Malformed) {
      return true;
    }
  }
  return false;
}

std::string PhaseFailureLine(const PeiRunResult &R) {
  for (const DispatchStep &S : R.Dispatch.Steps) {
    if (S.Run.How == EntryRun::End::Hung || S.Run.How == EntryRun::End::Faulted)
      return R.Layout.Modules[S.File].File.Label() + ": " + EntryRunText(S.Run);
  }
  for (const PeiCall &C : R.Calls) {
    if (C.Call.Failure) {
      return fmt::format("{} at 0x{:08X}",
                         C.Call.Failure->Hung ? "HUNG" : "FAULT: " + C.Call.Failure->What,
                         C.Call.Failure->Eip);
    }
  }
  return "";
}

std::string PeiRunText(const PeiRunResult &R, const PeiReportInfo &Info) {
  const FlashLayout &L = R.Layout;
  const MachineConfig &Cfg = Info.Options->Config;
  std::string Out;
  Out +=
      "pulsetrail emulate --dispatch: a PEI phase, each module run instruction by instruction on "
      "an "
      "emulated IA-32 platform\n";
  Out += fmt::format(
      "  input       {} ({} at 0x{:08X}, {} PEIM{})\n", L.Path,
      L.LoneVolume ? "a volume" : fmt::format("a flash image with {} volume(s)", L.Volumes.size()),
      L.Base, L.Modules.size(), L.Modules.size() == 1 ? "" : "s");
  if (L.LoadArea)
    Out += fmt::format("              PE32 images loaded into RAM from 0x{:08X}\n", L.LoadArea);
  for (const std::string &D : L.Damage) Out += fmt::format("  damaged     {}\n", D);
  const char *ModeName = BootModeName(Cfg.BootMode);
  Out += fmt::format("  boot mode   0x{:02X}{}{}\n", Cfg.BootMode, *ModeName ? " " : "", ModeName);
  Out += fmt::format(
      "  budget      {} instructions per module entry or notification, {} for the whole phase "
      "({} run)\n",
      Grouped(R.Budget), Grouped(R.PhaseBudget), Grouped(R.PhaseInstructions));
  std::string Devices;
  for (const PortSpec &P : Info.Options->Ports) {
    Devices +=
        (Devices.empty() ? "" : ", ") +
        (P.Role == PortRole::Uart ? fmt::format("uart at 0x{:X}-0x{:X}", P.Port, P.Port + 7)
                                  : fmt::format("port 0x{:X} {}", P.Port, PortRoleName(P.Role)));
  }
  for (const MmioSpec &M : Info.Options->Mmio) {
    Devices += (Devices.empty() ? "" : ", ") +
               fmt::format("{} 0x{:08X}+0x{:X}", M.Role == MmioRole::Ram ? "ram" : "logged ram",
                           M.Address, M.Size);
  }
  Out +=
      fmt::format("  devices     RTC and CMOS (0x70-0x73), PD reset pad, CPUID 0x15, counter{}{}\n",
                  Devices.empty() ? "" : "; ", Devices);
  Out += fmt::format("  CMOS        {}\n", Info.CmosOrigin);

  Out += fmt::format("\n  dispatch order ({} pass{})\n", R.Dispatch.Passes,
                     R.Dispatch.Passes == 1 ? "" : "es");
  size_t N = 0;
  for (const DispatchStep &S : R.Dispatch.Steps) {
    const FlashModule &M = L.Modules[S.File];
    const PeiCall *C = EntryCall(R, S.File);
    std::string Where =
        M.Problem.empty()
            ? fmt::format("{} at 0x{:08X}", M.File.ImageForm == PeimFile::Form::Te ? "TE" : "PE32",
                          M.Image.LoadAddress)
            : "not runnable";
    Out += fmt::format("    {:>2}. {:<12} {}  {}, pass {}, depex {}\n", ++N, M.File.Label(),
                       GuidText(M.File.Name), Where, S.Pass, S.Depex);
    Out += fmt::format("        {}{}\n", EntryRunText(S.Run),
                       C ? fmt::format(", {} instructions", Grouped(C->Call.Instructions)) : "");
  }
  if (!R.Dispatch.NotDispatched.empty()) {
    Out += "  not dispatched\n";
    for (const auto &[File, Why] : R.Dispatch.NotDispatched) {
      Out += fmt::format("    {:<12} {}: {}\n", L.Modules[File].File.Label(),
                         GuidText(L.Modules[File].File.Name), Why);
    }
  }

  Out += "\n  timeline (ms of counter time from the start of the phase)\n";
  std::vector<Row> Rows = Timeline(R, Info.Trace);
  uint64_t Start = R.Calls.empty() ? 0 : R.Calls.front().Call.TickStart;
  for (const Row &Rw : Rows) {
    Out += fmt::format("    {:>10.3f}  {:<12} {}\n", TicksToMs(Rw.Tick - Start, Cfg), Rw.Module,
                       Rw.Text);
  }
  if (R.Phase.CallsLeftOut) {
    Out += fmt::format(
        "    {} more service call{} left out: the log keeps {} entries (repeated calls fold into "
        "one)\n",
        Grouped(R.Phase.CallsLeftOut), R.Phase.CallsLeftOut == 1 ? "" : "s",
        Grouped(SERVICE_LOG_LIMIT));
  }
  if (R.Phase.DispatchNotifiesDropped) {
    Out += fmt::format(
        "    {} dispatch notification{} not run: at most {} wait for a module to return\n",
        Grouped(R.Phase.DispatchNotifiesDropped), R.Phase.DispatchNotifiesDropped == 1 ? "" : "s",
        Grouped(NOTIFICATION_LIMIT));
  }
  for (size_t I = 0; I < L.Modules.size(); ++I) {
    const PeiCall *C = EntryCall(R, I);
    if (!C) continue;
    Pulse P = FindPulse(C->Call);
    if (!P.Asserted) continue;
    Out += fmt::format("\n  PD reset line, driven by {}\n", L.Modules[I].File.Label());
    Out += P.Released ? TextWaveform(P, Cfg, 4, Info.Width, Info.Unicode)
                      : "    driven low and never released\n";
  }
  if (!R.Uart.empty()) {
    Out += "\n  UART output\n";
    std::string Line;
    for (char C : R.Uart) {
      if (C == '\n') {
        Out += "    " + Line + "\n";
        Line.clear();
      } else if (C != '\r') {
        Line += C;
      }
    }
    if (!Line.empty()) Out += "    " + Line + "\n";
  }
  if (!R.Phase.StatusCodes.empty()) {
    Out += "\n  status codes reported\n";
    for (const StatusCodeReport &S : R.Phase.StatusCodes) {
      Out +=
          fmt::format("    {:<12} type 0x{:08X} value 0x{:08X} instance {}{}\n", S.Module, S.Type,
                      S.Value, S.Instance, S.CallerId.empty() ? "" : " from " + S.CallerId);
    }
  }
  if (!R.Phase.Unsupported.empty()) {
    Out += fmt::format("\n  services called that the bench does not model (they returned {})\n",
                       StatusName(STATUS_UNSUPPORTED));
    for (const std::string &U : R.Phase.Unsupported) Out += "    " + U + "\n";
  }
  if (R.Phase.ResetBy)
    Out += fmt::format("\n  {} called ResetSystem: the run stopped there\n", *R.Phase.ResetBy);

  TrailReport T = DecodeTrail(std::span<const uint8_t>(R.CmosAfter.data(), R.CmosAfter.size()));
  Out += fmt::format("\n  boot trail in extended CMOS after the run: {}, {} earlier boot{} kept\n",
                     T.Initialised ? "initialised" : "NOT initialised", T.Count,
                     T.Count == 1 ? "" : "s");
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
  if (!R.Dispatch.Steps.empty() && R.Dispatch.Steps.back().Run.How == EntryRun::End::Hung) {
    Out += fmt::format(
        "  the trail names {} as the module entered last: on a board that hung here, this is "
        "what `pulsetrail trail` reads after the reset\n",
        Last.empty() ? "the fingerprint above" : Last);
  }
  return Out;
}

Json PeiRunJson(const PeiRunResult &R, const PeiReportInfo &Info) {
  const FlashLayout &L = R.Layout;
  Json J;
  Json Volumes = Json::array();
  for (uint32_t V : L.Volumes) Volumes.push_back(Address{V});
  J["image"] = {{"path", L.Path},
                {"mapped_at", Address{L.Base}},
                {"lone_volume", L.LoneVolume},
                {"volume_addresses", Volumes},
                {"pe32_load_area", Address{L.LoadArea}},
                {"damage", L.Damage}};
  J["boot_mode"] = RegisterValue{Info.Options->Config.BootMode};
  J["budget"] = R.Budget;
  J["phase_budget"] = R.PhaseBudget;
  J["phase_instructions"] = R.PhaseInstructions;
  J["passes"] = R.Dispatch.Passes;
  Json Modules = Json::array();
  for (size_t I = 0; I < L.Modules.size(); ++I) {
    const FlashModule &M = L.Modules[I];
    Modules.push_back(
        {{"name", M.File.Label()},
         {"guid", GuidText(M.File.Name)},
         {"file_address", Address{M.File.FileAddress}},
         {"form", M.File.ImageForm == PeimFile::Form::Te ? "TE" : "PE32"},
         {"image_address", M.Problem.empty() ? Json(Address{M.Image.LoadAddress}) : Json(nullptr)},
         {"map", M.MapPath},
         {"problem", M.Problem}});
  }
  J["modules"] = Modules;
  Json Order = Json::array();
  for (const DispatchStep &S : R.Dispatch.Steps) {
    const char *How[] = {"returned", "hung", "faulted", "reset"};
    Order.push_back({{"module", L.Modules[S.File].File.Label()},
                     {"pass", S.Pass},
                     {"depex", S.Depex},
                     {"end", How[int(S.Run.How)]},
                     {"status", RegisterValue{S.Run.Status, 32}},
                     {"detail", S.Run.Detail},
                     {"last_symbol", S.Run.LastSymbol},
                     {"instructions", S.Run.Instructions}});
  }
  J["dispatched"] = Order;
  Json Not = Json::array();
  for (const auto &[File, Why] : R.Dispatch.NotDispatched) {
    Not.push_back({{"module", L.Modules[File].File.Label()}, {"reason", Why}});
  }
  J["not_dispatched"] = Not;
  Json Timeline = Json::array();
  uint64_t Start = R.Calls.empty() ? 0 : R.Calls.front().Call.TickStart;
  for (const Row &Rw : emu::Timeline(R, Info.Trace)) {
    Timeline.push_back({{"tick", Rw.Tick - Start}, {"module", Rw.Module}, {"event", Rw.Text}});
  }
  J["timeline"] = Timeline;
  J["service_calls_left_out"] = R.Phase.CallsLeftOut;
  J["notifications_not_run"] = R.Phase.DispatchNotifiesDropped;
  J["post_codes"] = Json::array();
  for (const DeviceEvent &D : R.Devices) {
    if (D.What == DeviceEvent::Kind::PostCode)
      J["post_codes"].push_back({{"module", D.Module}, {"code", RegisterValue{D.Value}}});
  }
  J["uart"] = R.Uart;
  J["unsupported_services"] = R.Phase.Unsupported;
  Json Codes = Json::array();
  for (const StatusCodeReport &S : R.Phase.StatusCodes) {
    Codes.push_back({{"module", S.Module},
                     {"type", RegisterValue{S.Type, 32}},
                     {"value", RegisterValue{S.Value, 32}},
                     {"instance", S.Instance},
                     {"caller", S.CallerId}});
  }
  J["status_codes"] = Codes;
  J["reset_by"] = R.Phase.ResetBy ? Json(*R.Phase.ResetBy) : Json(nullptr);
  Json Ppis = Json::array();
  for (const InstalledPpi &P : R.Phase.Ppis.Installed()) {
    Ppis.push_back({{"guid", GuidText(P.Descriptor.Name)},
                    {"installer", P.Installer},
                    {"interface", Address{P.Descriptor.Pointer}}});
  }
  J["ppis"] = Ppis;
  TrailReport T = DecodeTrail(std::span<const uint8_t>(R.CmosAfter.data(), R.CmosAfter.size()));
  J["trail"] = TrailJson(T, Info.Names);
  return J;
}

}  // namespace pulsetrail::emu
