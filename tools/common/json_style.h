// The conventions every subcommand's JSON follows, so that scripts read one
// vocabulary: the same key for the same thing in every command; addresses,
// GUIDs and register values as strings in the form firmware people read
// ("0xFFF00078", "0x5A"); counts, sizes and times as numbers; a schema
// version at the top.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace pulsetrail {

// Raised when a key changes meaning or goes away; new keys leave it alone.
inline constexpr int JSON_SCHEMA_VERSION = 1;

// A 32-bit address or value: "0xFFF00078" (eight digits).
inline std::string JsonHex32(uint64_t Value) { return fmt::format("0x{:08X}", Value); }
// A register or byte value: "0x5A" (two digits).
inline std::string JsonHex8(uint8_t Value) { return fmt::format("0x{:02X}", Value); }

// How a key's numbers are written: as an address (eight hex digits, sixteen
// above 4 GiB), as a field or register value (hex digits for its size), or
// as a number (counts, sizes, ticks, times).
enum class JsonNumberForm { Number, Address, Value };
JsonNumberForm JsonFormOfKey(std::string_view Key);

// Writes Value in Form.
std::string JsonHexText(uint64_t Value, JsonNumberForm Form);

// Rewrites every number under an address or value key into its hex string,
// arrays of them included, so that the commands build their descriptions
// with plain numbers (which the text reports format) and print them in the
// one JSON form.
template <class Json>
void ApplyJsonStyle(Json &J, std::string_view Key = "") {
  if (J.is_object()) {
    for (auto It = J.begin(); It != J.end(); ++It) ApplyJsonStyle(It.value(), It.key());
  } else if (J.is_array()) {
    for (auto &Item : J) ApplyJsonStyle(Item, Key);
  } else if (J.is_number_unsigned() || (J.is_number_integer() && J.template get<int64_t>() >= 0)) {
    JsonNumberForm Form = JsonFormOfKey(Key);
    if (Form != JsonNumberForm::Number) J = JsonHexText(J.template get<uint64_t>(), Form);
  }
}

// The description with the schema version in front and the style applied.
template <class Json>
Json StyledJson(Json J) {
  ApplyJsonStyle(J);
  Json Out = Json::object();
  Out["schema_version"] = JSON_SCHEMA_VERSION;
  for (auto It = J.begin(); It != J.end(); ++It) Out[It.key()] = It.value();
  return Out;
}

}  // namespace pulsetrail
