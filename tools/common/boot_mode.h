// Boot modes by name: the names the PI specification gives the values, and
// the short names the command line takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pulsetrail {

// "BOOT_ON_S3_RESUME" for 0x11; "" for a value without a name.
const char *BootModeName(uint32_t Mode);

// "0x11 BOOT_ON_S3_RESUME", or "0x42" for a value without a name.
std::string BootModeText(uint32_t Mode);

// A boot mode given on the command line: s3, s4, normal, a BOOT_... name
// (either case) or a number up to 0xFFFFFFFF. Throws Error naming Option.
uint32_t ParseBootMode(std::string_view Text, std::string_view Option);

}  // namespace pulsetrail
