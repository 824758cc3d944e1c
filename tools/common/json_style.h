// The conventions every subcommand's JSON follows, so that scripts read one
// vocabulary: addresses, GUIDs and register values as strings in the form
// firmware people read ("0xFFF00078", "0x5A"), counts and sizes as numbers,
// and a schema version at the top.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/core.h>

namespace pulsetrail {

// Raised when a key changes meaning or goes away; new keys leave it alone.
inline constexpr int JSON_SCHEMA_VERSION = 1;

// A 32-bit address or value: "0xFFF00078" (eight digits).
inline std::string JsonHex32(uint64_t Value) { return fmt::format("0x{:08X}", Value); }
// A 64-bit value: "0x0000000000400000" (sixteen digits).
inline std::string JsonHex64(uint64_t Value) { return fmt::format("0x{:016X}", Value); }
// A register or byte value: "0x5A" (two digits).
inline std::string JsonHex8(uint8_t Value) { return fmt::format("0x{:02X}", Value); }
// A 16-bit value: "0x8664" (four digits).
inline std::string JsonHex16(uint16_t Value) { return fmt::format("0x{:04X}", Value); }

}  // namespace pulsetrail
