// Each subcommand of `pulsetrail` registers itself on the top-level app.
// The command-line code of the program lives in this folder alone; the
// libraries below it know nothing of options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace pulsetrail {

void RegisterPackCommand(CLI::App &App);
void RegisterInspectCommand(CLI::App &App);
void RegisterEmulateCommand(CLI::App &App);
void RegisterTrailCommand(CLI::App &App);
// insert, replace, remove and extract.
void RegisterFlashCommands(CLI::App &App);
// volume create, flash create.
void RegisterVolumeCommand(CLI::App &App);
void RegisterFlashCreateCommand(CLI::App &App);

// Refuses an option that was given with an empty value: an empty value
// never stands for "not given". Expected says what the value should be.
// --break-links, on every command that writes files: an output with other
// hard links is written as a new file instead of being refused.
void AddBreakLinksFlag(CLI::App *Command, bool &BreakLinks);

void RequireValue(const CLI::Option *Option, const std::string &Value,
                  std::string_view Expected = "a file name");
void RequireValues(const CLI::Option *Option, const std::vector<std::string> &Values,
                   std::string_view Expected = "a file name");

}  // namespace pulsetrail
