// The trail report as JSON for scripts: every field raw, flags as words.
#include <fmt/core.h>

#include "tools/common/json_fields.h"
#include "tools/common/json_text.h"
#include "tools/trail/decode.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

// Builds one JSON tree from a decoded report; it reads no registers and keeps no state between
// calls. TrailJson is the entry point and passes the current, archived and previous-boot records
// through RecordJson, so they share one shape. Optional keys follow from what the report holds and
// whether a name table was given. MakeJsonSafe runs last, over the finished tree, so text added
// after it would not be covered.
std::string SourceName(TrailSource Source) {
  switch (Source) {
    case TrailSource::Bank256: return "bank-256";
    case TrailSource::Upper128: return "upper-128";
    case TrailSource::Live: return "live";
  }
  // Reached when Source matches no case; without a default, the compiler can warn about an
  // enumerator that has no word here.
  return "";
}

Json RecordJson(const TrailRecord &Record, const NameTable *Names) {
  const auto &F = Record.Fingerprint;
  Json Out = {
      {"slot", Record.Slot},
      {"fingerprint",
       fmt::format("{:02X} {:02X} {:02X} {:02X} {:02X}", F[0], F[1], F[2], F[3], F[4])},
      {"extra", RegisterValue{Record.Extra, 8}},
      {"extra_register", RegisterValue{TrailExtraRegister(Record.Slot), 8}},
      {"month", Record.Month},
      {"day", Record.Day},
      {"hour", Record.Hour},
      {"minute", Record.Minute},
      {"time", fmt::format("{:02}/{:02} {:02}:{:02}", Record.Month, Record.Day, Record.Hour,
                           Record.Minute)},
      {"time_registers",
       {RegisterValue{Record.TimeRegisters[0], 8}, RegisterValue{Record.TimeRegisters[1], 8},
        RegisterValue{Record.TimeRegisters[2], 8}}},
      {"flags", TrailRecordFlagNames(Record.Flags)},
  };
  if (Names != nullptr) {
    const auto &Modules = LookupNames(*Names, Record.Fingerprint);
    Json List = Json::array();
    for (const auto &Module : Modules) {
      List.push_back({{"guid", Module.Guid}, {"name", Module.Name}, {"origin", Module.Origin}});
    }
    Out["names"] = List;
    Out["ambiguous"] = IsAmbiguous(Modules);
  }
  return Out;
}

}  // namespace

Json TrailJson(const TrailReport &Report, const NameTable *Names, std::string_view Origin) {
  Json Archived = Json::array();
  for (const auto &Record : Report.Archived) {
    Archived.push_back(RecordJson(Record, Names));
  }
  Json Out = {
      {"source", SourceName(Report.Source)},
      {"initialised", Report.Initialised},
      {"init_flag", RegisterValue{Report.InitFlag, 8}},
      {"count", Report.Count},
      {"count_invalid", Report.CountInvalid},
      {"current", RecordJson(Report.Current, Names)},
      {"archived", Archived},
  };
  if (!Origin.empty()) {
    Out["origin"] = std::string(Origin);
  }
  if (Report.Live) {
    Out["live"] = {
        {"method", Report.Live->ThroughDriver ? "driver" : "ports"},
        {"path", Report.Live->Path},
        {"not_used", {{"path", Report.Live->Unused}, {"reason", Report.Live->WhyUnused}}},
    };
  }
  if (Names != nullptr) {
    Json Loaded = Json::array();
    for (const auto &Source : Names->Sources) {
      Loaded.push_back({{"path", Source.Path}, {"kind", Source.Kind}, {"count", Source.Count}});
    }
    Out["names_loaded"] = Loaded;
  }
  // The boot before this one: where a boot that hung and was reset ended.
  if (Report.PreviousBootSlot != 0) {
    Out["previous_boot"] = {{"slot", Report.PreviousBootSlot},
                            {"record", RecordJson(Report.Archived.back(), Names)}};
  } else {
    Out["previous_boot"] = nullptr;
  }
  Out["extra_note"] =
      "the ninth register of each slot; the module clears slot 0's when the trail starts and "
      "carries it into the "
      "history, never writing a value of its own, so anything but 0 was written by other firmware";
  MakeJsonSafe(Out);  // names from users' files and paths need not be UTF-8
  return Out;
}

}  // namespace pulsetrail
