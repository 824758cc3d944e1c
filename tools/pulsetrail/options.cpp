// Checks every subcommand applies to its option values before it runs.
#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

void AddBreakLinksFlag(CLI::App *Command, bool &BreakLinks) {
  Command->add_flag("--break-links", BreakLinks,
                    "Write an output that has other hard links as a new file, leaving the other "
                    "links with the old contents (without it such an output is refused)");
}

// Rejects option values given as empty strings. An option left out has a count of 0 and passes;
// one given as "" throws an Error naming the option and what it expected.
void RequireValue(const CLI::Option *Option, const std::string &Value, std::string_view Expected) {
  if (Option->count() > 0 && Value.empty()) {
    throw Error(fmt::format("{}: the value is empty; expected {}", Option->get_name(), Expected));
  }
}

void RequireValues(const CLI::Option *Option, const std::vector<std::string> &Values,
                   std::string_view Expected) {
  // An empty list passes; the first empty element ends the check.
  for (const std::string &Value : Values) {
    if (Value.empty()) {
      throw Error(fmt::format("{}: a value is empty; expected {}", Option->get_name(), Expected));
    }
  }
}

}  // namespace pulsetrail
