// pulsetrail: builds, inspects and runs the firmware image, and reads back
// the boot trail it leaves in CMOS.
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/json_text.h"
#include "tools/common/path_text.h"
#include "tools/pulsetrail/commands.h"

namespace {
bool JsonRequested(const CLI::App &App) {
  for (const CLI::App *Sub : App.get_subcommands()) {
    const CLI::Option *Json = Sub->get_option_no_throw("--json");
    if (Json != nullptr && Json->count() > 0) return true;
  }
  return false;
}
}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"pulsetrail: pack, inspect and emulate the reset-pulse PEIM, put it into a board's flash, read its boot trail"};
  // At most one subcommand, checked after the parse: CLI11 checks a
  // required subcommand before unknown arguments, which would answer a
  // mistyped command or option with "A subcommand is required".
  App.require_subcommand(0, 1);
  App.set_help_all_flag("--help-all", "Show help for every subcommand");
  pulsetrail::RegisterPackCommand(App);
  pulsetrail::RegisterInspectCommand(App);
  pulsetrail::RegisterEmulateCommand(App);
  pulsetrail::RegisterTrailCommand(App);
  pulsetrail::RegisterFlashCommands(App);
  try {
    App.parse(argc, argv);
    if (App.get_subcommands().empty()) {
      throw CLI::RequiredError("A subcommand (pack, inspect, emulate, trail, insert, replace, remove, extract)");
    }
  } catch (const CLI::ParseError &E) {
    if (E.get_exit_code() != 0 && JsonRequested(App)) {
      fmt::print("{}\n", pulsetrail::JsonText(nlohmann::json{{"error", pulsetrail::PathText(E.what())}}));
    }
    return App.exit(E);
  } catch (const pulsetrail::ExitStatus &E) {
    return E.Code;
  } catch (const std::exception &E) {
    // One line whatever the message holds; with --json, a JSON object too,
    // so that a script reading standard output learns what went wrong.
    const std::string Message = pulsetrail::PathText(E.what());
    fmt::print(stderr, "pulsetrail: {}\n", Message);
    if (JsonRequested(App)) fmt::print("{}\n", pulsetrail::JsonText(nlohmann::json{{"error", Message}}));
    return 1;
  }
  return 0;
}
