#include "tools/common/quoted.h"

#include <fmt/core.h>

namespace pulsetrail {

std::string Quoted(const std::string &Text) {
  std::string Out = "\"";
  for (unsigned char C : Text) {
    switch (C) {
      case '\r': Out += "\\r"; break;
      case '\n': Out += "\\n"; break;
      case '\t': Out += "\\t"; break;
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      default:
        if (C < 0x20 || C >= 0x7F) {
          Out += fmt::format("\\x{:02X}", C);
        } else {
          Out += static_cast<char>(C);
        }
    }
  }
  return Out + "\"";
}

}  // namespace pulsetrail
