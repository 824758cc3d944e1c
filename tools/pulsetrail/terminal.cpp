#include "tools/pulsetrail/terminal.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace pulsetrail {

namespace {
constexpr size_t NARROWEST = 40, WIDEST = 1000, UNKNOWN = 80;
}

size_t TerminalWidth() {
  size_t Width = 0;
  if (const char *Columns = std::getenv("COLUMNS")) {
    char *End = nullptr;
    unsigned long Value = std::strtoul(Columns, &End, 10);
    if (End != Columns && *End == '\0' && Columns[0] >= '0' && Columns[0] <= '9') Width = Value;
  }
  struct winsize Size {};
  if (Width == 0 && ::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &Size) == 0) {
    Width = Size.ws_col;
  }
  if (Width == 0) Width = UNKNOWN;
  return std::clamp(Width, NARROWEST, WIDEST);
}

bool LocaleIsUtf8() {
  // The user's locale, read once; the program formats no numbers through
  // it, so LC_CTYPE alone is taken.
  static const bool Utf8 = [] {
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    const char *Set = ::nl_langinfo(CODESET);
    bool Yes = Set != nullptr && (std::strcmp(Set, "UTF-8") == 0 || std::strcmp(Set, "utf8") == 0);
    std::setlocale(LC_CTYPE, "C");
    return Yes;
  }();
  return Utf8;
}

std::string WrapText(const std::string &Text, size_t Width, size_t Indent) {
  const size_t Room = Width > Indent + 10 ? Width - Indent : 10;
  std::istringstream Words(Text);
  std::string Word, Line, Out;
  auto Flush = [&] {
    if (!Line.empty()) Out += std::string(Indent, ' ') + Line + "\n";
    Line.clear();
  };
  while (Words >> Word) {
    if (!Line.empty() && Line.size() + 1 + Word.size() > Room) Flush();
    Line += (Line.empty() ? "" : " ") + Word;
  }
  Flush();
  return Out;
}

}  // namespace pulsetrail
