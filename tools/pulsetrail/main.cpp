// pulsetrail: builds, inspects and runs the firmware image, and reads back
// the boot trail it leaves in CMOS.
#include <cstdio>
#include <exception>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/json_document.h"
#include "tools/common/path_text.h"
#include "tools/pulsetrail/commands.h"
#include "tools/pulsetrail/help.h"

namespace {

bool JsonRequested(const CLI::App &App) {
  for (const CLI::App *Sub : App.get_subcommands()) {
    const CLI::Option *Json = Sub->get_option_no_throw("--json");
    if (Json != nullptr && Json->count() > 0) return true;
  }
  return false;
}

// Says what went wrong: one line on stderr (and a hint for the parser's
// errors) whatever the message holds and, with --json, a JSON object on
// stdout too, so that a script reading standard output learns what went
// wrong and how the program ended. Returns the exit status.
int Fail(bool Json, int Status, const std::string &What, const std::string &Hint = "") {
  const std::string Message = pulsetrail::PathText(What);
  std::fflush(stdout);  // what the command printed comes before the error
  fmt::print(stderr, "pulsetrail: {}\n{}", Message, Hint);
  if (Json) fmt::print("{}", pulsetrail::JsonDocument(pulsetrail::JsonError(Message, Status)));
  return Status;
}

// The parser's messages in the program's words.
std::string ParserMessage(const std::string &What) {
  static const std::regex MISSING(R"(^(\S+): 1 required (\S+) missing$)");
  static const std::regex REQUIRED(R"(^(\S+) is required$)");
  std::smatch M;
  if (std::regex_match(What, M, MISSING)) {
    return fmt::format("{}: expected {} after it", M[1].str(), M[2].str());
  }
  if (std::regex_match(What, M, REQUIRED)) {
    return fmt::format("missing {}: give it as an argument", M[1].str());
  }
  return What;
}

// An argument the parser did not expect, said as the user meant it: the
// command or option it is closest to, when one is close.
std::string Unexpected(const CLI::App &App, const std::string &Argument) {
  using pulsetrail::Nearest;
  std::vector<CLI::App *> Chosen = App.get_subcommands();
  if (Argument.size() > 1 && Argument[0] == '-') {
    const CLI::App &In = Chosen.empty() ? App : *Chosen.back();
    std::vector<std::string> Names;
    for (const CLI::Option *Opt : In.get_options()) {
      for (const std::string &L : Opt->get_lnames()) Names.push_back("--" + L);
      for (const std::string &S : Opt->get_snames()) Names.push_back("-" + S);
    }
    const std::string Name = Argument.substr(0, Argument.find('='));
    const std::string Guess = Nearest(Name, Names);
    const std::string Where = Chosen.empty() ? Name : In.get_name() + " " + Name;
    return Guess.empty() ? Where + ": no such option"
                         : fmt::format("{}: no such option; did you mean {}?", Where, Guess);
  }
  if (!Chosen.empty()) {
    return fmt::format("{} {}: one argument too many", Chosen.back()->get_name(), Argument);
  }
  std::vector<std::string> Commands;
  for (const CLI::App *Sub : App.get_subcommands({})) Commands.push_back(Sub->get_name());
  const std::string Guess = Nearest(Argument, Commands);
  return Guess.empty() ? Argument + ": no such command"
                       : fmt::format("{}: no such command; did you mean {}?", Argument, Guess);
}

}  // namespace

int main(int argc, char **argv) {
  using namespace pulsetrail;
  CLI::App App{
      "pulsetrail: pack, inspect and emulate the reset-pulse PEIM, put it into a board's flash, "
      "read its boot trail"};
  App.name("pulsetrail");
  ConfigureHelp(App);
  App.set_help_flag("-h,--help", "Show this help and exit");
  App.set_version_flag("--version", VersionText(),
                       "Show the version and the commit it was built from");
  // At most one subcommand, checked after the parse: CLI11 checks a
  // required subcommand before unknown arguments, which would answer a
  // mistyped command or option with "A subcommand is required".
  App.require_subcommand(0, 1);
  RegisterPackCommand(App);
  RegisterInspectCommand(App);
  RegisterEmulateCommand(App);
  RegisterTrailCommand(App);
  RegisterFlashCommands(App);
  RegisterVolumeCommand(App);
  RegisterFlashCreateCommand(App);
  RegisterHelpCommand(App);
  for (CLI::App *Command : App.get_subcommands({})) Command->group("Commands");
  const std::string Hint = "See pulsetrail help [COMMAND].\n";
  try {
    App.parse(argc, argv);
    if (App.get_subcommands().empty()) {
      throw UsageError(
          "give a command: pack, inspect, emulate, trail, insert, replace, remove, extract, "
          "volume create, flash create or help");
    }
  } catch (const CLI::ParseError &E) {
    if (E.get_exit_code() == 0) {
      return App.exit(E);  // --help, --version
    }
    // The parser lists them last first: the one typed first ends the list.
    static const std::regex EXTRAS(
        R"(^The following arguments? (?:was|were) not expected: (?:.* )?(\S+)$)");
    std::smatch M;
    const std::string What = E.what();
    if (std::regex_match(What, M, EXTRAS)) {
      return Fail(JsonRequested(App), EXIT_USAGE, Unexpected(App, M[1].str()), Hint);
    }
    return Fail(JsonRequested(App), EXIT_USAGE, ParserMessage(What), Hint);
  } catch (const ExitStatus &E) {
    return E.Code;
  } catch (const UsageError &E) {
    return Fail(JsonRequested(App), EXIT_USAGE, E.what());
  } catch (const std::exception &E) {
    return Fail(JsonRequested(App), EXIT_FAILED, E.what());
  }
  return EXIT_DONE;
}
