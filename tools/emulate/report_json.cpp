// The emulated boots as JSON for scripts: every call with its result, its
// hardware accesses and their virtual times, and the trail after each boot.
#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/json_fields.h"
#include "tools/common/json_text.h"
#include "tools/common/status.h"
#include "tools/emulate/report.h"
#include "tools/emulate/symbols.h"
#include "tools/trail/decode.h"

namespace pulsetrail::emu {

namespace {

const char *KindName(EventKind K) {
  switch (K) {
    case EventKind::PortRead: return "port_read";
    case EventKind::PortWrite: return "port_write";
    case EventKind::PadWrite: return "pad_write";
    case EventKind::Cpuid: return "cpuid";
    case EventKind::Rdtsc: return "rdtsc";
    case EventKind::GetBootMode: return "get_boot_mode";
    case EventKind::Message: return "message";
    case EventKind::Pause: return "pause";
    case EventKind::PostCode: return "post_code";
    case EventKind::UartByte: return "uart_byte";
    case EventKind::MmioRead: return "mmio_read";
    case EventKind::MmioWrite: return "mmio_write";
    case EventKind::PciRead: return "pci_read";
    case EventKind::PciWrite: return "pci_write";
  }
  return "";
}

Json EventJson(const Event &E) {
  Json J = {{"kind", KindName(E.Kind)},
            {"tick", E.Tick},
            {"instruction", E.Instruction},
            {"eip", Address{E.Eip}}};
  switch (E.Kind) {
    case EventKind::PortRead:
    case EventKind::PortWrite:
      J["port"] = RegisterValue{E.Address};
      J["value"] = RegisterValue{E.Value};
      break;
    case EventKind::PadWrite:
      J["address"] = Address{E.Address};
      J["value"] = RegisterValue{E.Value};
      J["size"] = E.Size;
      break;
    case EventKind::Cpuid:
      J["leaf"] = RegisterValue{E.Address};
      J["eax"] = RegisterValue{E.Value, 32};
      J["ebx"] = RegisterValue{E.Extra, 32};
      J["ecx"] = RegisterValue{E.Extra2, 32};
      break;
    case EventKind::Rdtsc:
      J["value"] = RegisterValue{E.Value64};
      J["count"] = E.Count;
      J["last_value"] = E.LastValue64;
      J["last_tick"] = E.LastTick;
      break;
    case EventKind::GetBootMode:
      J["boot_mode"] = RegisterValue{E.Value};
      J["status"] = RegisterValue{E.Extra, 32};
      break;
    case EventKind::Message:
      J["text"] = E.Text;
      J["count"] = E.Value;
      break;
    case EventKind::Pause: J["value"] = RegisterValue{E.Value64}; break;
    // The devices a dispatching run names; a boot has none.
    case EventKind::PostCode:
    case EventKind::UartByte:
    case EventKind::MmioRead:
    case EventKind::MmioWrite:
    case EventKind::PciRead:
    case EventKind::PciWrite:
      J["address"] = Address{E.Address};
      J["value"] = RegisterValue{E.Value};
      J["size"] = E.Size;
      break;
  }
  // A loop repeating one device access is one record.
  if (E.Count > 1 && E.Kind != EventKind::Rdtsc) {
    J["repeats"] = E.Count;
    J["last_tick"] = E.LastTick;
  }
  return J;
}

// CMOS register numbers: "0x40".
Json RegistersWritten(const std::vector<unsigned> &Registers) {
  Json A = Json::array();
  for (unsigned R : Registers) A.push_back(RegisterValue{R});
  return A;
}

}  // namespace

Json RunJson(const RunReport &Report) {
  if (Report.Phase) return PhaseJson(Report);
  const RunInfo &Info = Report.Info;
  const MachineConfig &Cfg = Info.Config;
  const LoadedImage &Image = *Info.Image;
  Json J;
  J["image"] = {{"path", Image.Path},
                {"te_header_address", Address{Image.LoadAddress}},
                {"packed_te_header_address", Address{Image.PackedAddress}},
                {"relocated", Image.PackedAddress != Image.LoadAddress},
                {"image_base", Address{Image.ImageBase}},
                {"entry_address", Address{Image.EntryAddress()}}};
  J["image"]["symbols"] = Json::object();
  for (const auto &[Name, Value] : Report.Symbols) J["image"]["symbols"][Name] = Address{Value};
  J["platform"] = {{"cpuid15",
                    {RegisterValue{Cfg.Cpuid15Eax}, RegisterValue{Cfg.Cpuid15Ebx},
                     RegisterValue{Cfg.Cpuid15Ecx}}},
                   {"tsc_hz", Report.TscHz},
                   {"tsc_enumerated", Report.TscEnumerated},
                   {"ticks_per_instruction", Cfg.TicksPerInstruction},
                   {"pause_ticks", Cfg.PauseTicks},
                   {"hold_ticks_required", Report.HoldTicksRequired},
                   {"cmos", Info.CmosOrigin}};
  J["boots"] = Json::array();
  for (const PhaseReport &P : Report.Boots) {
    const BootPart &B = *P.Boot;
    Json JB;
    const RtcTime &T = B.Plan.Rtc;
    JB["title"] = B.Plan.Title;
    JB["boot_mode"] = RegisterValue{B.Plan.BootMode};
    JB["boot_mode_name"] = BootModeName(B.Plan.BootMode);
    JB["boot_mode_status"] = RegisterValue{B.Plan.BootModeStatus, 32};
    JB["boot_mode_status_name"] = StatusText(B.Plan.BootModeStatus);
    JB["rtc"] = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", T.Year, T.Month, T.Day, T.Hour,
                            T.Minute, T.Second);
    JB["completed"] = !B.Failed;
    JB["steps"] = Json::array();
    for (const StepReport &S : B.Steps) {
      const CallResult &C = S.Outcome.Call;
      Json JS = {{"function", S.Outcome.IsEntry ? "_ModuleEntryPoint" : "TrailDebugPrint"},
                 {"label", S.Outcome.Label},
                 {"result", RegisterValue{C.Eax, 32}},
                 {"result_name", StatusText(C.Eax)},
                 {"instructions", C.Instructions},
                 {"peak_stack", C.PeakStack},
                 {"tick_start", C.TickStart},
                 {"tick_end", C.TickEnd},
                 {"callee_saved_kept", C.CalleeSavedKept},
                 {"touched_hardware", S.TouchedHardware},
                 {"messages", S.Messages},
                 {"registers_written", RegistersWritten(S.RegistersWritten)},
                 {"registers_written_text", S.RegistersText},
                 {"trail_effect", S.TrailEffect}};
      if (!S.Outcome.Guid.empty()) JS["guid"] = S.Outcome.Guid;
      JS["pad_writes"] = Json::array();
      for (const Event &E : C.Events) {
        if (E.Kind == EventKind::PadWrite) {
          JS["pad_writes"].push_back({{"address", Address{E.Address}},
                                      {"value", RegisterValue{E.Value}},
                                      {"tick", E.Tick}});
        }
        if (E.Kind == EventKind::GetBootMode) {
          JS["get_boot_mode"] = {{"boot_mode", RegisterValue{E.Value}},
                                 {"boot_mode_name", BootModeName(E.Value)},
                                 {"status", RegisterValue{E.Extra, 32}},
                                 {"status_name", StatusText(E.Extra)}};
        }
      }
      if (Info.Trace) {
        JS["events"] = Json::array();
        for (const Event &E : C.Events) JS["events"].push_back(EventJson(E));
      }
      if (S.Outcome.IsEntry) {
        const Pulse &Line = S.PdReset.Line;
        JS["pd_reset"] = {{"asserted", Line.Asserted}, {"released", Line.Released}};
        if (Line.Asserted) JS["pd_reset"]["assert_tick"] = Line.AssertTick;
        if (Line.Released) JS["pd_reset"]["release_tick"] = Line.ReleaseTick;
        if (Line.Asserted && Line.Released) {
          JS["hold_ticks"] = S.PdReset.HoldTicks;
          JS["hold_ms"] = S.PdReset.HoldMs;
          JS["hold_sufficient"] = S.PdReset.Sufficient;
        }
      }
      if (C.Failure) {
        JS["fault"] = {{"what", C.Failure->What},
                       {"eip", Address{C.Failure->Eip}},
                       {"symbol", S.FaultSymbol},
                       {"instruction", C.Failure->Instruction}};
        for (int I = 0; I < 9; ++I) {
          JS["fault"]["registers"][Fault::REGISTER_NAMES[I]] =
              RegisterValue{C.Failure->Registers[I], 32};
        }
      }
      JB["steps"].push_back(JS);
    }
    std::string Hex;
    for (uint8_t V : P.Run.CmosAfter) Hex += fmt::format("{:02X}", V);
    JB["cmos_after"] = Hex;  // register n at characters 2n, 2n+1
    if (Info.ShowTrail) JB["trail"] = TrailJson(P.Trail, Info.Names);
    J["boots"].push_back(JB);
  }
  J["instructions"] = Report.Instructions;
  J["peak_stack"] = Report.PeakStack;
  if (Info.Seconds > 0) J["seconds"] = Info.Seconds;
  J["completed"] = Report.AllRan;
  MakeJsonSafe(J);  // messages the image formats, names and paths need not be UTF-8
  return J;
}

}  // namespace pulsetrail::emu
