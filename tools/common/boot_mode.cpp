/*
 * Constant tables pair boot mode values with names, and linear searches serve both directions.
 * Value to name uses the long table alone; parsing tries the short names, then the long ones, then
 * a number.
 */
#include "tools/common/boot_mode.h"

#include <cctype>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/number.h"

namespace pulsetrail {

namespace {

struct NamedMode {
  uint32_t Mode;
  const char *Name;
};

constexpr NamedMode BOOT_MODES[] = {
    {0x00, "BOOT_WITH_FULL_CONFIGURATION"},
    {0x01, "BOOT_WITH_MINIMAL_CONFIGURATION"},
    {0x02, "BOOT_ASSUMING_NO_CONFIGURATION_CHANGES"},
    {0x03, "BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS"},
    {0x04, "BOOT_WITH_DEFAULT_SETTINGS"},
    {0x05, "BOOT_ON_S4_RESUME"},
    {0x06, "BOOT_ON_S5_RESUME"},
    {0x07, "BOOT_WITH_MFG_MODE_SETTINGS"},
    {0x10, "BOOT_ON_S2_RESUME"},
    {0x11, "BOOT_ON_S3_RESUME"},
    {0x12, "BOOT_ON_FLASH_UPDATE"},
    {0x20, "BOOT_IN_RECOVERY_MODE"},
};

// The short names of the command line.
constexpr NamedMode SHORT_NAMES[] = {{0x11, "S3"}, {0x05, "S4"}, {0x00, "NORMAL"}};

std::string UpperCase(std::string_view Text) {
  std::string Out(Text);
  // toupper is undefined for negative values other than EOF, so a char that may be signed goes
  // through unsigned char first.
  for (char &C : Out) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Out;
}

}  // namespace

const char *BootModeName(uint32_t Mode) {
  for (const NamedMode &M : BOOT_MODES) {
    if (M.Mode == Mode) return M.Name;
  }
  // Empty rather than null, so BootModeText can test the first character without a null check.
  return "";
}

std::string BootModeText(uint32_t Mode) {
  const char *Name = BootModeName(Mode);
  // Two digits are a minimum: 0x5 prints as 0x05, 0x123 keeps all three.
  return *Name ? fmt::format("0x{:02X} {}", Mode, Name) : fmt::format("0x{:02X}", Mode);
}

uint32_t ParseBootMode(std::string_view Text, std::string_view Option) {
  std::string Upper = UpperCase(Text);
  for (const NamedMode &M : SHORT_NAMES) {
    if (Upper == M.Name) return M.Mode;
  }
  for (const NamedMode &M : BOOT_MODES) {
    if (Upper == M.Name) return M.Mode;
  }
  // Passes the text as typed, not the upper-cased copy used for matching names.
  return ParseNumber32(Text, Option,
                       "a number up to 0xFFFFFFFF (decimal or 0x-hex) or a mode name (s3, s4, "
                       "normal, BOOT_ON_S3_RESUME, ...)");
}

}  // namespace pulsetrail
