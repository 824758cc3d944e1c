// How the program explains itself: help texts without the option parser's
// own notation, the footer every help ends with, and `pulsetrail help`.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace pulsetrail {

// The exit statuses every command keeps to.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;  // the work failed or found damage
inline constexpr int EXIT_USAGE = 2;   // bad usage, the parser's errors included

// Sets the help format on App and, through inheritance, on every
// subcommand registered after it.
void ConfigureHelp(CLI::App &App);

// Adds `pulsetrail help [COMMAND]`; register it after the other commands.
void RegisterHelpCommand(CLI::App &App);

// The one of Names closest to Word, a mistyped command or option, or ""
// when none is close (one edit, two in a word of eight letters or more, or
// the start of a name).
std::string Nearest(const std::string &Word, const std::vector<std::string> &Names);

// "pulsetrail 0.1.0 (commit 0123456789ab)".
std::string VersionText();

}  // namespace pulsetrail
