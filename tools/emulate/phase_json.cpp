// The JSON of a PEI phase's report, formatted from its record
// (pei_report.h), member for member as docs/schema/emulate-dispatch.schema.json
// states it.
#include "tools/common/guid.h"
#include "tools/common/json_fields.h"
#include "tools/emulate/memory_report.h"
#include "tools/emulate/report.h"
#include "tools/trail/decode.h"

namespace pulsetrail::emu {

Json PhaseJson(const RunReport &Report) {
  const PhaseReport &P = *Report.Phase;
  const PeiRunResult &R = P.Run;
  const FlashLayout &L = R.Layout;
  Json J;
  Json Damage = Json::array();
  for (const DamageRecord &D : L.Damage) {
    Json One{{"path", D.Path}, {"offset", Offset{D.Offset}}};
    if (!D.In.empty()) One["in"] = D.In;
    One["field"] = D.Field.empty() ? Json(nullptr) : Json(D.Field);
    One["problem"] = D.Text;
    Damage.push_back(One);
  }
  Json Volumes = Json::array();
  for (uint32_t V : L.Volumes) Volumes.push_back(Address{V});
  J["image"] = {
      {"path", L.Path},
      {"mapped_at", Address{L.Base}},
      {"lone_volume", L.LoneVolume},
      {"volume_addresses", Volumes},
      {"pe32_load_area", Address{L.LoadArea}},
      {"damage", Damage},
      {"dispatched_volume", L.Reached.empty() ? Json(nullptr) : Json(L.Reached[0].TopIndex)},
      {"holds_pei_core", !L.Reached.empty() && L.Reached[0].HoldsPeiCore}};
  // Where each volume the phase could reach came from, and whether it was
  // announced.
  auto ImageFileJson = [&](const ReachedVolume &V) -> Json {
    if (!V.Parent) return nullptr;
    return {{"name", V.ImageFile.Label()},
            {"guid", GuidText(V.ImageFile.Name)},
            {"file_address", Address{V.ImageFile.FileAddress}},
            {"lzma", V.Lzma}};
  };
  Json Reached = Json::array();
  for (size_t K = 0; K < L.Reached.size(); ++K) {
    const ReachedVolume &V = L.Reached[K];
    Json Entry = {
        {"address", Address{V.Base}},
        {"size", V.Length},
        {"fv_image", ImageFileJson(V)},
        {"parent_address", V.Parent ? Json(Address{L.Reached[*V.Parent].Base}) : nullptr},
        {"announced", K == 0},
        {"announced_by", V.AnnouncedBy.empty() ? Json(nullptr) : Json(V.AnnouncedBy)},
        {"authentication_status",
         V.AnnouncedBy.empty() ? Json(nullptr) : Json(RegisterValue{V.AuthenticationStatus, 32})},
        {"pass", nullptr},
        {"reason", ""}};
    for (const VolumeAnnouncement &A : R.Announced) {
      if (A.Volume != K) continue;
      Entry["announced"] = A.Run.How == EntryRun::End::Returned && A.Run.Status == 0;
      Entry["pass"] = A.Pass;
      Entry["reason"] = A.Run.Status ? EntryRunText(A.Run) : "";
    }
    for (const auto &[Index, Why] : R.NotAnnounced) {
      if (Index == K) Entry["reason"] = Why;
    }
    Reached.push_back(Entry);
  }
  J["volumes"] = Reached;
  Json Refused = Json::array();
  for (const VolumeRefusal &V : R.RefusedVolumes) {
    Refused.push_back({{"module", V.Module},
                       {"ppi", Address{V.Ppi}},
                       {"address", Address{V.Base}},
                       {"size", V.Size},
                       {"repeat", V.Repeat},
                       {"times", V.Times},
                       {"reason", V.Reason}});
  }
  J["refused_volumes"] = Refused;
  J["refused_volumes_left_out"] = R.RefusedVolumesLeftOut;
  J["boot_mode"] = RegisterValue{Report.Info.Config.BootMode};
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
         {"problem", M.Problem},
         {"volume_address", Address{L.Reached[M.Volume].Base}},
         {"fv_image", ImageFileJson(L.Reached[M.Volume])}});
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
  for (const PhaseRow &Rw : P.Timeline) {
    Timeline.push_back({{"tick", Rw.Tick}, {"module", Rw.Module}, {"event", Rw.Text}});
  }
  J["timeline"] = Timeline;
  J["service_calls_left_out"] = R.Phase.CallsLeftOut;
  J["notifications_not_run"] = R.Phase.DispatchNotifiesDropped;
  J["hardware_records_left_out"] = R.RecordsLeftOut;
  J["uart_bytes_left_out"] = R.UartLeftOut;
  J["post_codes"] = Json::array();
  for (const auto &[Module, Code] : P.PostCodes) {
    J["post_codes"].push_back({{"module", Module}, {"code", RegisterValue{Code}}});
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
  J["status_codes_left_out"] = R.Phase.StatusCodesLeftOut;
  J["reset_by"] = R.Phase.ResetBy ? Json(*R.Phase.ResetBy) : Json(nullptr);
  Json Ppis = Json::array();
  for (const InstalledPpi &I : R.Phase.Ppis.Installed()) {
    Ppis.push_back({{"guid", GuidText(I.Descriptor.Name)},
                    {"installer", I.Installer},
                    {"interface", Address{I.Descriptor.Pointer}}});
  }
  J["ppis"] = Ppis;
  J["permanent_memory"] = PermanentMemoryJson(R);
  J["trail"] = TrailJson(P.Trail, Report.Info.Names);
  return J;
}

}  // namespace pulsetrail::emu
