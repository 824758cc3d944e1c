#include "tools/common/json_document.h"

#include <fmt/core.h>

#include "tools/common/json_text.h"

namespace pulsetrail {

std::string AddressText(uint64_t Value) {
  return Value > 0xFFFFFFFFull ? fmt::format("0x{:016X}", Value) : fmt::format("0x{:08X}", Value);
}

std::string RegisterValueText(uint64_t Value, unsigned Bits) {
  int Digits = Bits != 0                ? int((Bits + 3) / 4)
               : Value <= 0xFF          ? 2
               : Value <= 0xFFFF        ? 4
               : Value <= 0xFFFFFFFFull ? 8
                                        : 16;
  return fmt::format("0x{:0{}X}", Value, Digits);
}

std::string OffsetText(uint64_t Value) { return RegisterValueText(Value); }

std::string JsonDocument(const Json &Body) {
  Json Out = Json::object();
  Out["schema_version"] = JSON_SCHEMA_VERSION;
  for (auto It = Body.begin(); It != Body.end(); ++It) {
    if (It.key() != "schema_version") Out[It.key()] = It.value();
  }
  return JsonText(std::move(Out)) + "\n";
}

Json JsonError(const std::string &Message, int ExitStatus) {
  return Json{{"error", Message},
              {"exit_status", ExitStatus},
              {"error_kind", ExitStatus == 2 ? "usage" : "failed"}};
}

}  // namespace pulsetrail
