// pulsetrail: builds, inspects and runs the firmware image, and reads back
// the boot trail it leaves in CMOS.
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/pulsetrail/commands.h"

int main(int argc, char **argv) {
  CLI::App App{"pulsetrail: pack, inspect and emulate the reset-pulse PEIM, read its boot trail"};
  // At most one subcommand, checked after the parse: CLI11 checks a
  // required subcommand before unknown arguments, which would answer a
  // mistyped command or option with "A subcommand is required".
  App.require_subcommand(0, 1);
  App.set_help_all_flag("--help-all", "Show help for every subcommand");
  pulsetrail::RegisterPackCommand(App);
  pulsetrail::RegisterInspectCommand(App);
  pulsetrail::RegisterEmulateCommand(App);
  pulsetrail::RegisterTrailCommand(App);
  try {
    App.parse(argc, argv);
    if (App.get_subcommands().empty()) {
      throw CLI::RequiredError("A subcommand (pack, inspect, emulate, trail)");
    }
  } catch (const CLI::ParseError &E) {
    return App.exit(E);
  } catch (const pulsetrail::ExitStatus &E) {
    return E.Code;
  } catch (const std::exception &E) {
    fmt::print(stderr, "pulsetrail: {}\n", E.what());
    return 1;
  }
  return 0;
}
