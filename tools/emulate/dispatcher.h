// The order of a PEI phase: the PEIMs (and FV-image files) of the volumes
// in file order, each dispatched once its volume is known and its
// dependency expression holds against the PPIs installed so far, pass
// after pass until a pass dispatches nothing. What
// running a module means is the caller's: this file only decides who runs
// next and records how each run ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/depex.h"
#include "tools/common/guid.h"
#include "tools/image/flash.h"

namespace pulsetrail::emu {

// A PEIM found in a volume.
struct PeimFile {
  std::string UiName;  // "" when the file has none
  Guid Name;
  uint32_t VolumeBase = 0;
  uint32_t FileAddress = 0;  // of the FFS header
  uint8_t FileType = 0;
  std::optional<std::vector<uint8_t>> Depex;  // PEI_DEPEX contents; none: always
  enum class Form : uint8_t { Te, Pe32 } ImageForm = Form::Te;
  uint32_t ImageAddress = 0;  // of the TE or PE32 section's contents
  uint32_t ImageSize = 0;
  // Why the file cannot run ("" when it can): the first damage found in it,
  // "<volume>: offset 0x..: text". Such a file is never dispatched.
  std::string Problem;
  std::string Label() const;  // the UI name, else the GUID text
};

// The PEIMs (and combined PEIM/drivers) of the volume whose bytes are Bytes
// and which lies at Base. A PEIM whose file or sections are damaged is
// returned with its Problem set. Throws Error naming the volume and offset
// when a sound PEIM has no image, and when the volume itself (its header or
// file list) or a file that is no PEIM is malformed; with Damage given, that
// damage is added to it instead, a record each, and the PEIMs the walk
// found beside it are returned (none when the header cannot be walked).
std::vector<PeimFile> FindPeims(const std::vector<uint8_t> &Bytes, uint32_t Base,
                                const std::string &Name,
                                std::vector<DamageRecord> *Damage = nullptr);

struct EntryRun {
  enum class End : uint8_t { Returned, Hung, Faulted, Reset } How = End::Returned;
  uint32_t Status = 0;     // EAX when it returned
  std::string Detail;      // the fault, the hang's budget, who reset
  std::string LastSymbol;  // where a hung or faulted module was, "" if unknown
  uint64_t Instructions = 0;
};

struct DispatchStep {
  size_t File = 0;  // index into the files
  uint32_t Pass = 1;
  std::string Depex;  // the verdict that let it run
  EntryRun Run;
};

struct DispatchResult {
  std::vector<DispatchStep> Steps;  // in dispatch order
  // Files never dispatched, with the reason (the verdict at the last pass,
  // or that the run stopped before them).
  std::vector<std::pair<size_t, std::string>> NotDispatched;
  bool Stopped = false;  // a module hung, faulted or reset the platform
  uint32_t Passes = 0;
};

// Dispatches Files. Installed answers depex PUSHes; Run runs a module's
// entry point (or processes an FV-image file). Reachable, when given, says
// whether the volume a file is in is known to the core yet; a file becomes
// a candidate once it is. Run may append to Files before it returns (the
// modules of a volume a module announced); they are candidates from then
// on, in the same pass. A hang, fault or reset ends the phase.
DispatchResult Dispatch(const std::vector<PeimFile> &Files,
                        const std::function<bool(const Guid &)> &Installed,
                        const std::function<EntryRun(const PeimFile &)> &Run,
                        const std::function<bool(size_t)> &Reachable = {});

}  // namespace pulsetrail::emu
