// pulsetrail: builds, inspects and runs the firmware image, and reads back
// the boot trail it leaves in CMOS.
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "common/error.h"
#include "pulsetrail/commands.h"

int main(int argc, char **argv) {
  CLI::App App{"pulsetrail: pack, inspect and emulate the reset-pulse PEIM, read its boot trail"};
  App.require_subcommand(1);
  App.set_help_all_flag("--help-all", "Show help for every subcommand");
  pulsetrail::RegisterPackCommand(App);
  pulsetrail::RegisterInspectCommand(App);
  pulsetrail::RegisterEmulateCommand(App);
  pulsetrail::RegisterTrailCommand(App);
  try {
    App.parse(argc, argv);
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
