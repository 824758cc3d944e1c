// The emulated boots as JSON for scripts: every call with its result, its
// hardware accesses and their virtual times, and the trail after each boot.
#include <fmt/core.h>

#include "emulate/report.h"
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
  }
  return "";
}

nlohmann::json EventJson(const Event &E) {
  nlohmann::json J = {{"kind", KindName(E.Kind)},
                      {"tick", E.Tick},
                      {"instruction", E.Instruction},
                      {"eip", E.Eip}};
  switch (E.Kind) {
    case EventKind::PortRead:
    case EventKind::PortWrite:
      J["port"] = E.Address;
      J["value"] = E.Value;
      break;
    case EventKind::PadWrite:
      J["address"] = E.Address;
      J["value"] = E.Value;
      J["size"] = E.Size;
      break;
    case EventKind::Cpuid:
      J["leaf"] = E.Address;
      J["eax"] = E.Value;
      J["ebx"] = E.Extra;
      J["ecx"] = E.Extra2;
      break;
    case EventKind::Rdtsc:
      J["value"] = E.Value64;
      J["count"] = E.Count;
      J["last_value"] = E.LastValue64;
      J["last_tick"] = E.LastTick;
      break;
    case EventKind::GetBootMode:
      J["boot_mode"] = E.Value;
      J["status"] = E.Extra;
      break;
    case EventKind::Message:
      J["text"] = E.Text;
      J["count"] = E.Value;
      break;
  }
  return J;
}

}  // namespace

nlohmann::json RunJson(const RunInfo &Info, const std::vector<BootOutcome> &Boots) {
  const MachineConfig &Cfg = Info.Config;
  nlohmann::json J;
  J["image"] = {{"path", Info.Image->Path},
                {"te_address", Info.Image->LoadAddress},
                {"image_base", Info.Image->ImageBase},
                {"entry", Info.Image->EntryAddress()}};
  J["platform"] = {{"cpuid15", {Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx, Cfg.Cpuid15Ecx}},
                   {"tsc_hz", EffectiveTscHz(Cfg)},
                   {"tsc_enumerated", TscHzFromCpuid(Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx,
                                                     Cfg.Cpuid15Ecx) != 0},
                   {"ticks_per_instruction", Cfg.TicksPerInstruction},
                   {"pause_ticks", Cfg.PauseTicks},
                   {"hold_ticks_required", RequestedHoldTicks(Cfg)},
                   {"cmos", Info.CmosOrigin}};
  J["boots"] = nlohmann::json::array();
  for (const BootOutcome &B : Boots) {
    nlohmann::json JB;
    const RtcTime &T = B.Plan.Rtc;
    JB["title"] = B.Plan.Title;
    JB["boot_mode"] = B.Plan.BootMode;
    JB["boot_mode_status"] = B.Plan.BootModeStatus;
    JB["rtc"] = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", T.Year, T.Month, T.Day, T.Hour,
                            T.Minute, T.Second);
    JB["completed"] = !B.Failed;
    JB["steps"] = nlohmann::json::array();
    for (const StepOutcome &S : B.Steps) {
      const CallResult &C = S.Call;
      nlohmann::json JS = {{"function", S.IsEntry ? "_ModuleEntryPoint" : "TrailDebugPrint"},
                           {"label", S.Label},
                           {"result", C.Eax},
                           {"instructions", C.Instructions},
                           {"peak_stack", C.PeakStack},
                           {"tick_start", C.TickStart},
                           {"tick_end", C.TickEnd},
                           {"callee_saved_kept", C.CalleeSavedKept}};
      if (!S.Guid.empty()) JS["guid"] = S.Guid;
      JS["messages"] = nlohmann::json::array();
      JS["pad_writes"] = nlohmann::json::array();
      JS["events"] = nlohmann::json::array();
      for (const Event &E : C.Events) {
        if (E.Kind == EventKind::Message) JS["messages"].push_back(E.Text);
        if (E.Kind == EventKind::PadWrite) {
          JS["pad_writes"].push_back({{"address", E.Address}, {"value", E.Value}, {"tick", E.Tick}});
        }
      }
      for (size_t I = 0; Info.Trace && I < C.Events.size(); ++I) {
        JS["events"].push_back(EventJson(C.Events[I]));
      }
      if (!Info.Trace) JS.erase("events");
      if (S.IsEntry) {
        Pulse P = FindPulse(C);
        if (P.Asserted && P.Released) {
          JS["hold_ticks"] = P.HoldTicks();
          JS["hold_ms"] = TicksToMs(P.HoldTicks(), Cfg);
        }
      }
      if (C.Failure) {
        JS["fault"] = {{"what", C.Failure->What},
                       {"eip", C.Failure->Eip},
                       {"instruction", C.Failure->Instruction}};
      }
      JB["steps"].push_back(JS);
    }
    std::string Hex;
    for (uint8_t V : B.CmosAfter) Hex += fmt::format("{:02X}", V);
    JB["cmos_after"] = Hex;  // register n at characters 2n, 2n+1
    if (Info.ShowTrail) {
      TrailReport R = DecodeTrail(std::span<const uint8_t>(B.CmosAfter.data(), 256));
      JB["trail"] = TrailJson(R, Info.Names);
    }
    J["boots"].push_back(JB);
  }
  J["completed"] = AllRan(Boots);
  return J;
}

}  // namespace pulsetrail::emu
