// What `pulsetrail emulate --dispatch` shows of a PEI phase: the order of
// dispatch with each module's result, one timeline of messages, POST codes,
// UART bytes, service calls and pad writes, the UART's text, and the boot
// trail after the run as the trail reader decodes it; as text and as JSON.
#pragma once

#include <cstddef>
#include <string>

#include "tools/common/json_fields.h"
#include "tools/emulate/pei_run.h"

namespace pulsetrail {
struct NameTable;
}

namespace pulsetrail::emu {

struct PeiReportInfo {
  const PeiRunOptions *Options = nullptr;
  const NameTable *Names = nullptr;  // for the trail's fingerprints
  std::string CmosOrigin;
  bool Trace = false;   // every hardware access, CMOS included
  bool Unicode = true;  // box drawing in the text; ASCII when false
  size_t Width = 80;    // the terminal's columns: the drawing narrows below 80
};

std::string PeiRunText(const PeiRunResult &R, const PeiReportInfo &Info);
Json PeiRunJson(const PeiRunResult &R, const PeiReportInfo &Info);

// True when every dispatched module returned (whatever its status) and the
// phase was not stopped by a fault or a hang. A reset is a clean stop.
bool PhaseRan(const PeiRunResult &R);
// True when a module could not run because it is damaged (its file or image
// cannot run where it is, or its dependency expression is malformed) or a
// volume's own header or file list is. The run is then one that found
// damage, however the rest of it went.
bool ModuleDamaged(const PeiRunResult &R);

// What stopped the phase in one line ("hello: HUNG: ..."), "" when it ran.
std::string PhaseFailureLine(const PeiRunResult &R);

// "returned EFI_SUCCESS", "HUNG: did not return ...", "FAULT: ...".
std::string EntryRunText(const EntryRun &E);

}  // namespace pulsetrail::emu
