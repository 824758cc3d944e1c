#include "tools/pulsetrail/emulate_dispatch.h"

#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/number.h"
#include "tools/common/json_document.h"
#include "tools/common/output_file.h"
#include "tools/emulate/image_file.h"
#include "tools/emulate/pei_report.h"
#include "tools/pulsetrail/bench_tools.h"
#include "tools/pulsetrail/terminal.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {

namespace {

// Fills Cmos only from a file of exactly 256 bytes; on the other paths the array stays as the
// caller passed it. The returned text is the origin that the report shows.
std::string LoadCmos(const std::string &Path, std::array<uint8_t, 256> &Cmos) {
  if (Path.empty()) return "fresh (all registers 0)";
  std::error_code Ec;
  // Only a definite not_found means a fresh start. A status that fails otherwise, say on a denied
  // permission, goes on to ReadFile instead of passing for a missing file.
  if (std::filesystem::status(Path, Ec).type() == std::filesystem::file_type::not_found) {
    return fmt::format("{} (not there yet: fresh, saved after the run)", Path);
  }
  std::vector<uint8_t> Data = ReadFile(Path, CMOS_INPUT);
  if (Data.size() != Cmos.size()) {
    // The position given is where the sizes part: 100 for a 100-byte file, 256 for a 300-byte one.
    throw FileError(
        Path, std::min<uint64_t>(Data.size(), Cmos.size()),
        fmt::format("expected a 256-byte extended CMOS state, the file has {} bytes", Data.size()));
  }
  std::copy(Data.begin(), Data.end(), Cmos.begin());
  return fmt::format("{} (loaded, saved back after the run)", Path);
}

}  // namespace

void ParseMemoryOption(const std::string &Text, emu::PeiRunOptions &Options) {
  const size_t At = Text.find('@');
  if (At == std::string::npos) {
    throw Error(fmt::format("--memory {}: expected SIZE@ADDRESS, e.g. 64M@0x100000", Text));
  }
  const uint64_t Size = ParseSize(Text.substr(0, At), "--memory SIZE", emu::MAX_MEMORY_SIZE);
  const uint64_t Base = ParseNumber(Text.substr(At + 1), "--memory ADDRESS", 0xFFFFFFFFu);
  if (Size == 0 || Size % 0x1000 != 0 || Base % 0x1000 != 0) {
    throw Error(
        fmt::format("--memory {}: expected a size and an address that are multiples of "
                    "4 KiB, the size not 0",
                    Text));
  }
  if (Base < 0x1000) {
    throw Error(
        fmt::format("--memory {}: the first 4 KiB stay unmapped, so that a NULL pointer "
                    "faults; expected an address of 0x1000 or above",
                    Text));
  }
  if (Base + Size > 0x100000000ull) {
    throw Error(fmt::format("--memory {}: it ends at 0x{:X}, past 4 GiB", Text, Base + Size));
  }
  Options.MemoryBase = Base;
  Options.MemorySize = Size;
}

void RunDispatch(const DispatchRequest &R) {
  std::string Path = R.Image.empty() ? emu::DefaultImagePath() : R.Image;
  emu::FlashLayout Layout = emu::LayOutFlash(Path, R.FlashBase);
  emu::PeiRunOptions O = R.Options;
  std::string CmosOrigin = LoadCmos(R.Cmos, O.Cmos);
  // The configuration spaces --pci named, at most 4 KiB each.
  for (emu::PciDeviceSpec &S : O.Pci) {
    if (S.LogOnly) continue;
    S.Config =
        ReadFile(S.Source, InputLimit{emu::PCI_EXPRESS_CONFIG_SIZE, "a configuration space"});
  }

  // The debugger connects before anything runs; its symbols come from the
  // maps of every module.
  std::vector<const emu::LoadedImage *> Images;
  std::vector<std::pair<std::string, std::string>> Inputs{{"the image", Path}};
  for (const emu::FlashModule &M : Layout.Modules) {
    if (M.Problem.empty()) Images.push_back(&M.Image);
    if (!M.MapPath.empty()) Inputs.push_back({"the map of " + M.File.Label(), M.MapPath});
  }
  BenchTools Tools(R.GdbPort, R.GdbSymbols, !R.Coverage.empty(), Images, Inputs, R.BreakLinks);
  O.Attach = [&](emu::Machine &M) { Tools.Attach(M); };

  emu::PeiRunResult Result = emu::RunPeiPhase(std::move(Layout), O);
  bool Ran = emu::PhaseRan(Result);
  Tools.Finished(!Ran);

  // Rendered first, then saved, then shown, as the single-module runs do:
  // a run that fails to render or to write leaves every file as it was.
  NameTable Names;
  try {
    LoadVolumeNamesFile(Names, Path);
  } catch (const Error &) {
    // The strict listing refuses a volume whose damaged modules the run
    // set aside; the modules the run found are named instead.
    if (!emu::ModuleDamaged(Result)) throw;
    for (const emu::FlashModule &M : Result.Layout.Modules) {
      AddModuleName(Names, GuidText(M.File.Name), M.File.Label(), Path);
    }
  }
  AddModuleName(Names, emu::EMULATED_PEI_CORE_GUID, "PEICORE", "the emulator (as the PEI core)");
  emu::PeiReportInfo Info{&O, &Names, CmosOrigin, R.Trace, LocaleIsUtf8(), TerminalWidth()};
  const std::string Shown =
      R.Json ? JsonDocument(emu::PeiRunJson(Result, Info)) : emu::PeiRunText(Result, Info);
  OutputSet Outputs;
  Outputs.BreakLinks(R.BreakLinks);
  Outputs.AddInput("the image", Path);
  for (const emu::FlashModule &M : Result.Layout.Modules) {
    if (!M.MapPath.empty()) Outputs.AddInput("the map of " + M.File.Label(), M.MapPath);
  }
  if (!R.Cmos.empty()) {
    Outputs.Add("--cmos", R.Cmos,
                std::vector<uint8_t>(Result.CmosAfter.begin(), Result.CmosAfter.end()));
  }
  std::vector<std::pair<std::string, const emu::LoadedImage *>> Covered;
  for (const emu::FlashModule &M : Result.Layout.Modules) {
    if (M.Problem.empty()) Covered.push_back({M.File.Label(), &M.Image});
  }
  Tools.AddCoverage(Outputs, R.Coverage, Covered);
  Outputs.Commit();
  // With an output on standard output (--coverage -), the report goes to stderr.
  fmt::print(Outputs.WritesStandardOutput() ? stderr : stdout, "{}", Shown);
  // A hang or a fault (said in one line on stderr), or a module that could
  // not run for its damage.
  if (!Ran) {
    std::fflush(stdout);
    fmt::print(stderr, "pulsetrail emulate: {}\n", emu::PhaseFailureLine(Result));
    throw ExitStatus{1};
  }
  if (emu::ModuleDamaged(Result)) throw ExitStatus{1};
}

}  // namespace pulsetrail
