#include "tools/common/status.h"

#include <cctype>
#include <vector>

#include <fmt/core.h>

#include "print/format.h"
#include "tools/common/number.h"

namespace pulsetrail {

namespace {

constexpr uint32_t ERROR_BIT = 0x80000000u;
// Every status the engine has a text for lies below this code, errors and
// warnings alike.
constexpr uint32_t CODES_SEARCHED = 64;

// What the engine prints for the status.
std::string EngineText(uint32_t Status) {
  char Buffer[64];
  UINT32 Count = FormatVariadic(Buffer, sizeof Buffer, 0, "%r", Status);
  return std::string(Buffer, Count);
}

struct KnownStatus {
  uint32_t Status;
  std::string Name;
};

const std::vector<KnownStatus> &KnownStatuses() {
  static const std::vector<KnownStatus> Known = [] {
    std::vector<KnownStatus> Out;
    for (uint32_t Code = 0; Code < CODES_SEARCHED; ++Code) {
      for (uint32_t Status : {Code, Code | ERROR_BIT}) {
        std::string Name = StatusName(Status);
        if (!Name.empty()) Out.push_back({Status, Name});
      }
    }
    return Out;
  }();
  return Known;
}

}  // namespace

std::string StatusName(uint32_t Status) {
  // The engine's texts are words ("Warning Buffer Too Small"); a status it
  // has no words for comes back as "Reserved (29)" or as eight upper-case
  // hex digits, which no text is (each has lower-case letters).
  std::string Text = EngineText(Status);
  std::string Name = "EFI_";
  bool LowerCase = false;
  for (char C : Text) {
    unsigned char U = static_cast<unsigned char>(C);
    if (C == ' ') {
      Name += '_';
    } else if (std::isalpha(U)) {
      LowerCase = LowerCase || std::islower(U);
      Name += static_cast<char>(std::toupper(U));
    } else {
      return "";
    }
  }
  if (!LowerCase) return "";
  // The status names spell two kinds of text differently.
  if (Name.rfind("EFI_WARNING_", 0) == 0) Name = "EFI_WARN_" + Name.substr(12);
  if (Name == "EFI_TIME_OUT") Name = "EFI_TIMEOUT";
  return Name;
}

std::string StatusText(uint32_t Status) {
  std::string Name = StatusName(Status);
  if (!Name.empty()) return Name;
  return fmt::format("{} 0x{:08X}", (Status & ERROR_BIT) ? "error" : "warning", Status);
}

std::string StatusNameOrValue(uint32_t Status) {
  std::string Name = StatusName(Status);
  return Name.empty() ? fmt::format("0x{:08X}", Status) : Name;
}

uint32_t ParseStatus(std::string_view Text, std::string_view Option) {
  std::string Upper(Text);
  for (char &C : Upper) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  for (const KnownStatus &K : KnownStatuses()) {
    if (K.Name == Upper) return K.Status;
  }
  return ParseNumber32(Text, Option,
                       "a status name (EFI_NOT_FOUND, EFI_DEVICE_ERROR, ...) or a number up to "
                       "0xFFFFFFFF (decimal or 0x-hex)");
}

}  // namespace pulsetrail
