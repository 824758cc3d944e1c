#include "tools/emulate/pei_report.h"

#include <algorithm>
#include <span>

#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/number.h"
#include "tools/common/quoted.h"
#include "tools/common/status.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/memory_report.h"
#include "tools/trail/decode.h"

namespace pulsetrail::emu {

namespace {

// One line of the timeline, sorted by tick then by the order it was made.
struct Row {
  // Raw counter value. It becomes relative to the start of the phase when a renderer prints the
  // row.
  uint64_t Tick;
  // Unique within one timeline, so no two rows compare equal in the sort.
  size_t Order;
  std::string Module;
  std::string Text;
};

std::string Printable(const std::string &S) { return Quoted(S); }

std::vector<Row> Timeline(const PeiRunResult &R, bool Trace) {
  std::vector<Row> Rows;
  size_t Order = 0;
  auto SwitchRow = [&](size_t CallsBefore) {
    if (R.Switch && R.Switch->CallsBefore == CallsBefore) {
      Rows.push_back({R.Switch->Tick, Order++, "PEI core", SwitchLine(*R.Switch)});
      if (std::string Moved = MigrationLine(*R.Switch); !Moved.empty()) {
        Rows.push_back({R.Switch->Tick, Order++, "PEI core", Moved});
      }
    }
  };
  for (const PeiCall &C : R.Calls) {
    SwitchRow(size_t(&C - R.Calls.data()));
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
    bool HasResult = Who != "PEI core" && !C.Announced;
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
  SwitchRow(R.Calls.size());
  // Consecutive UART bytes of one module are one line of text.
  for (size_t I = 0; I < R.Devices.size(); ++I) {
    const sim::Access &D = R.Devices[I];
    switch (D.Kind) {
      case sim::AccessKind::PostCode:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("POST code 0x{:02X} (port 0x{:X})", D.Value, D.Address)});
        break;
      case sim::AccessKind::UartByte: {
        std::string Text;
        size_t J = I;
        while (J < R.Devices.size() && R.Devices[J].Kind == sim::AccessKind::UartByte &&
               R.Devices[J].Module == D.Module) {
          Text += char(R.Devices[J].Value);
          if (R.Devices[J++].Value == '\n') break;
        }
        Rows.push_back(
            {D.Tick, Order++, D.Module, fmt::format("UART 0x{:X} {}", D.Address, Printable(Text))});
        I = J - 1;
        break;
      }
      case sim::AccessKind::PortRead:
      case sim::AccessKind::PortWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("port 0x{:X} {} 0x{:X} ({} byte{})", D.Address,
                                    D.Kind == sim::AccessKind::PortWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
      case sim::AccessKind::MmioRead:
      case sim::AccessKind::MmioWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("mmio 0x{:08X} {} 0x{:X} ({} byte{})", D.Address,
                                    D.Kind == sim::AccessKind::MmioWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
      case sim::AccessKind::PciRead:
      case sim::AccessKind::PciWrite:
        Rows.push_back({D.Tick, Order++, D.Module,
                        fmt::format("pci {} register 0x{:03X} {} 0x{:X} ({} byte{})",
                                    PciLocationText(D.Address >> 12), D.Address & 0xFFF,
                                    D.Kind == sim::AccessKind::PciWrite ? "<-" : "->", D.Value,
                                    D.Size, D.Size == 1 ? "" : "s")});
        break;
      default: break;  // the platform's own devices are in the calls' events
    }
  }
  std::stable_sort(Rows.begin(), Rows.end(), [](const Row &A, const Row &B) {
    return A.Tick != B.Tick ? A.Tick < B.Tick : A.Order < B.Order;
  });
  return Rows;
}

// Finds the module's own entry call, passing over the core's announcement and notifications, which
// can carry the same module index. The result is null for a module whose entry was never called,
// such as one that could not be loaded. The pointer refers into R.Calls and lasts no longer than
// R.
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
  // The steps are needed as well as the calls, because a module that cannot be run is marked as
  // faulted here without having any entry in R.Calls.
  for (const DispatchStep &S : R.Dispatch.Steps) {
    if (S.Run.How == EntryRun::End::Hung || S.Run.How == EntryRun::End::Faulted) return false;
  }
  // Catches a failure in the core's announcement, which is a call but not a dispatch step.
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

PhaseReport BuildPhaseReport(PeiRunOptions Options, PeiRunResult Run, bool Trace) {
  PhaseReport P;
  Options.Attach = nullptr;
  Options.Config.Attach = nullptr;
  Options.Config.Progress = nullptr;
  const uint64_t Start = Run.Calls.empty() ? 0 : Run.Calls.front().Call.TickStart;
  for (Row &Rw : Timeline(Run, Trace)) {
    P.Timeline.push_back({Rw.Tick - Start, std::move(Rw.Module), std::move(Rw.Text)});
  }
  for (const DispatchStep &S : Run.Dispatch.Steps) {
    const PeiCall *C = EntryCall(Run, S.File);
    P.Steps.push_back({S.File, EntryRunText(S.Run),
                       C ? std::optional<uint64_t>(C->Call.Instructions) : std::nullopt});
  }
  for (size_t I = 0; I < Run.Layout.Modules.size(); ++I) {
    const PeiCall *C = EntryCall(Run, I);
    if (!C) continue;
    Pulse Found = FindPulse(C->Call);
    if (Found.Asserted) P.Pulses.push_back({I, MeasurePulse(Found, Options.Config)});
  }
  std::string Line;
  for (char C : Run.Uart) {
    if (C == '\n') {
      P.UartLines.push_back(Line);
      Line.clear();
    } else if (C != '\r') {
      Line += C;
    }
  }
  if (!Line.empty()) P.UartLines.push_back(Line);
  for (const sim::Access &D : Run.Devices) {
    if (D.Kind == sim::AccessKind::PostCode) P.PostCodes.push_back({D.Module, D.Value});
  }
  P.Trail = DecodeTrail(std::span<const uint8_t>(Run.CmosAfter.data(), Run.CmosAfter.size()));
  P.Ran = PhaseRan(Run);
  P.Damaged = ModuleDamaged(Run);
  P.EndedInHang =
      !Run.Dispatch.Steps.empty() && Run.Dispatch.Steps.back().Run.How == EntryRun::End::Hung;
  P.FailureLine = PhaseFailureLine(Run);
  P.Options = std::move(Options);
  P.Run = std::move(Run);
  return P;
}

}  // namespace pulsetrail::emu
