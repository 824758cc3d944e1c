// The trail report as JSON for scripts: every field raw, flags as words.
#include <fmt/core.h>

#include "tools/trail/decode.h"
#include "tools/common/json_text.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

std::string SourceName(TrailSource Source) {
  switch (Source) {
    case TrailSource::Bank256:
      return "bank-256";
    case TrailSource::Upper128:
      return "upper-128";
    case TrailSource::Live:
      return "live";
  }
  return "";
}

nlohmann::json RecordJson(const TrailRecord &Record, const NameTable *Names) {
  const auto &F = Record.Fingerprint;
  nlohmann::json Out = {
      {"slot", Record.Slot},
      {"fingerprint", fmt::format("{:02X} {:02X} {:02X} {:02X} {:02X}", F[0], F[1], F[2], F[3], F[4])},
      {"extra", Record.Extra},
      {"month", Record.Month},
      {"day", Record.Day},
      {"hour", Record.Hour},
      {"minute", Record.Minute},
      {"time", fmt::format("{:02}/{:02} {:02}:{:02}", Record.Month, Record.Day, Record.Hour, Record.Minute)},
      {"time_registers", Record.TimeRegisters},
      {"flags", TrailRecordFlagNames(Record.Flags)},
  };
  if (Names != nullptr) {
    const auto &Modules = LookupNames(*Names, Record.Fingerprint);
    nlohmann::json List = nlohmann::json::array();
    for (const auto &Module : Modules) {
      List.push_back({{"guid", Module.Guid}, {"name", Module.Name}, {"origin", Module.Origin}});
    }
    Out["names"] = List;
    Out["ambiguous"] = IsAmbiguous(Modules);
  }
  return Out;
}

}  // namespace

nlohmann::json TrailJson(const TrailReport &Report, const NameTable *Names, std::string_view Origin) {
  nlohmann::json Archived = nlohmann::json::array();
  for (const auto &Record : Report.Archived) {
    Archived.push_back(RecordJson(Record, Names));
  }
  nlohmann::json Out = {
      {"source", SourceName(Report.Source)},
      {"initialised", Report.Initialised},
      {"init_flag", Report.InitFlag},
      {"count", Report.Count},
      {"count_invalid", Report.CountInvalid},
      {"current", RecordJson(Report.Current, Names)},
      {"archived", Archived},
  };
  if (!Origin.empty()) {
    Out["origin"] = std::string(Origin);
  }
  MakeJsonSafe(Out);  // names from users' files and paths need not be UTF-8
  return Out;
}

}  // namespace pulsetrail
