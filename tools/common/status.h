// EFI_STATUS values by name. The names are made from the format engine's own
// status texts (what "%r" prints: "Device Error" -> EFI_DEVICE_ERROR), so the
// tools and the module never disagree about them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pulsetrail {

// "EFI_DEVICE_ERROR" for 0x80000007; "" for a status the engine has no
// text for.
std::string StatusName(uint32_t Status);

// The name, or "error 0x80000042" / "warning 0x00000042" without one.
std::string StatusText(uint32_t Status);

// A status given on the command line: a name (EFI_NOT_FOUND, either case)
// or a number up to 0xFFFFFFFF. Throws Error naming Option.
uint32_t ParseStatus(std::string_view Text, std::string_view Option);

}  // namespace pulsetrail
