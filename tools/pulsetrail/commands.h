// Each subcommand of `pulsetrail` registers itself on the top-level app.
#pragma once

#include <CLI/CLI.hpp>

namespace pulsetrail {

void RegisterPackCommand(CLI::App &App);
void RegisterInspectCommand(CLI::App &App);
void RegisterEmulateCommand(CLI::App &App);
void RegisterTrailCommand(CLI::App &App);

}  // namespace pulsetrail
