/*
 * Escapes control bytes one at a time; a backslash already in the path is kept, so the result is
 * for reading, not for opening files.
 */
#include "tools/common/path_text.h"

#include <fmt/core.h>

namespace pulsetrail {

std::string PathText(std::string_view Path) {
  std::string Out;
  Out.reserve(Path.size());
  for (char C : Path) {
    // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be escaped.
    unsigned char B = static_cast<unsigned char>(C);
    if (B >= 0x20 && B != 0x7F) {
      Out += C;
    } else if (C == '\n') {
      Out += "\\n";
    } else if (C == '\r') {
      Out += "\\r";
    } else if (C == '\t') {
      Out += "\\t";
    } else {
      Out += fmt::format("\\x{:02X}", B);
    }
  }
  return Out;
}

}  // namespace pulsetrail
