// `pulsetrail trail`: the options and the run, apart from the parser so that
// tests can drive it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/trail/live.h"

namespace pulsetrail {

struct TrailOptions {
  std::string CmosFile;                 // --cmos
  bool Live = false;                    // --live
  LiveSources Sources;                  // where --live looks
  std::string SaveFile;                 // --save: the live registers as a 128-byte dump
  std::vector<std::string> NamesFiles;  // --names
  std::vector<std::string> Volumes;     // --fv
  bool Json = false;                    // --json
  bool BreakLinks = false;              // --break-links
  size_t Width = 80;                    // the terminal's columns, for the text
};

// What the command prints on success; throws Error when nothing could be
// decoded (unreadable or wrong-sized dump, no port access, bad names file).
std::string RunTrail(const TrailOptions &Options);

// True when the dump goes to standard output (--save -), leaving the report
// for standard error.
bool TrailReportToStderr(const TrailOptions &Options);

}  // namespace pulsetrail
