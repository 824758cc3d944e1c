// EFI_STATUS values by name. The names are made from the format engine's own
// status texts (what "%r" prints: "Device Error" -> EFI_DEVICE_ERROR), so the
// tools and the module never disagree about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pulsetrail {

// The statuses the tools return on a module's behalf (the emulated
// platform's services), by value; StatusName gives each its name.
constexpr uint32_t STATUS_SUCCESS = 0x00000000;
constexpr uint32_t STATUS_INVALID_PARAMETER = 0x80000002;
constexpr uint32_t STATUS_UNSUPPORTED = 0x80000003;
constexpr uint32_t STATUS_OUT_OF_RESOURCES = 0x80000009;
constexpr uint32_t STATUS_NOT_FOUND = 0x8000000E;
constexpr uint32_t STATUS_ALREADY_STARTED = 0x80000014;

// "EFI_DEVICE_ERROR" for 0x80000007; "" for a status the engine has no
// text for.
std::string StatusName(uint32_t Status);

// The name, or "error 0x80000042" / "warning 0x00000042" without one.
std::string StatusText(uint32_t Status);

// The name, or the value in eight hex digits ("0x0000600D") without one:
// the short form a timeline row uses.
std::string StatusNameOrValue(uint32_t Status);

// A status given on the command line: a name (EFI_NOT_FOUND, either case)
// or a number up to 0xFFFFFFFF. Throws Error naming Option.
uint32_t ParseStatus(std::string_view Text, std::string_view Option);

}  // namespace pulsetrail
