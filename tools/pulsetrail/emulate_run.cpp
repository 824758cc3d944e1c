// `pulsetrail emulate`'s one run session: the input loaded, the CMOS state
// read, the debugger and the coverage count attached, the emulated boots or
// the PEI phase run, one report built and rendered, the outputs written, and
// the report printed.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_document.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/image_file.h"
#include "tools/emulate/pci_bus.h"
#include "tools/emulate/report.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/map_file.h"
#include "tools/image/te.h"
#include "tools/pulsetrail/bench_tools.h"
#include "tools/pulsetrail/emulate_request.h"
#include "tools/pulsetrail/terminal.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {

namespace {

// The extended CMOS the run starts from, and where it came from.
struct CmosState {
  std::array<uint8_t, 256> Bytes{};
  std::string Origin = "fresh (all registers 0)";
};

// Read once, before the run: a file that is not there yet starts fresh and
// is written after the run.
CmosState LoadCmos(const std::string &Path) {
  CmosState S;
  if (Path.empty()) return S;
  std::error_code Ec;
  if (std::filesystem::status(Path, Ec).type() == std::filesystem::file_type::not_found) {
    S.Origin = fmt::format("{} (not there yet: fresh, saved after the run)", Path);
    return S;
  }
  std::vector<uint8_t> Data = ReadFile(Path, CMOS_INPUT);
  if (Data.size() != S.Bytes.size()) {
    throw FileError(
        Path, std::min<uint64_t>(Data.size(), S.Bytes.size()),
        fmt::format("expected a 256-byte extended CMOS state, the file has {} bytes", Data.size()));
  }
  std::copy(Data.begin(), Data.end(), S.Bytes.begin());
  S.Origin = fmt::format("{} (loaded, saved back after the run)", Path);
  return S;
}

// A TE image or FFS file runs where it was rebased for; a volume or flash
// image gives the chosen file's TE where it sits, which must be where it was
// rebased for unless --base asks for a relocation.
emu::LoadedImage LoadForRun(const EmulateRequest &R, const std::string &Path) {
  std::vector<uint8_t> Bytes = ReadFile(Path, IMAGE_INPUT);
  if (LooksLikeTe(Bytes) || (!LooksLikeFv(Bytes) && LooksLikeFfs(Bytes))) {
    if (R.FileGiven)
      throw Error(fmt::format("--file {}: {} is a single module, not a volume or flash image",
                              R.File, Path));
    if (R.FlashBase)
      throw Error(
          fmt::format("--flash-base: {} is a single module, not a volume or flash image", Path));
    emu::LoadedImage Image = emu::LoadImageFile(Path);
    if (!R.Map.empty()) {
      std::vector<uint8_t> Text = ReadFile(R.Map, MAP_INPUT);
      Image.Symbols = ReadMapFile(std::string(Text.begin(), Text.end()), R.Map);
    }
    return Image;
  }
  FlashImage Flash = ReadFlashImage(std::move(Bytes), Path, R.FlashBase);
  std::string Label;
  emu::LoadedImage Image = emu::LoadImageFromFlash(Flash, R.File, R.Map, &Label);
  if (Image.LoadAddress != Image.PackedAddress && !R.Base) {
    throw Error(fmt::format(
        "{}: its TE image sits at 0x{:08X} but was rebased to run at 0x{:08X}; run where it "
        "sits it would crash (replace puts it in place rebased; --base ADDR relocates it for a "
        "run)",
        PathText(Label), Image.LoadAddress, Image.PackedAddress));
  }
  if (!Image.OffAlignment.empty() && !R.Base) {
    throw Error(
        fmt::format("{}: {}; run there it would fault on its first aligned access "
                    "(--base ADDR relocates it for a run)",
                    PathText(Label), Image.OffAlignment));
  }
  return Image;
}

// One line on stderr, rewritten in place, once a run has taken a second:
// instructions emulated so far and the virtual time of the boot.
class ProgressLine {
 public:
  ProgressLine(bool Enabled, uint64_t TscHz)
      : Enabled_(Enabled && ::isatty(STDERR_FILENO) == 1), TscHz_(TscHz), Started_(Clock::now()) {}
  ~ProgressLine() { Clear(); }

  void Attach(emu::MachineConfig &Config) {
    if (!Enabled_) return;
    Config.Progress = [this, Start = Config.TscStart](uint64_t, uint64_t Tick) noexcept {
      Done_ += emu::PROGRESS_INTERVAL;
      Clock::time_point Now = Clock::now();
      if (Now - Started_ < std::chrono::seconds(1) ||
          Now - Printed_ < std::chrono::milliseconds(200))
        return;
      Printed_ = Now;
      std::fprintf(stderr,
                   "\r\033[Kpulsetrail emulate: %s instructions so far, virtual time %.1f ms",
                   emu::Grouped(Done_).c_str(), double(Tick - Start) * 1000.0 / double(TscHz_));
      Shown_ = true;
    };
  }
  void Clear() {
    if (Shown_) std::fprintf(stderr, "\r\033[K");
    Shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool Enabled_;
  uint64_t TscHz_;
  Clock::time_point Started_, Printed_;
  uint64_t Done_ = 0;
  bool Shown_ = false;
};

// The first damage a dispatch found, for the line on stderr: in a volume's
// header or file list, else a module that could not run for it.
std::string FirstDamage(const emu::PeiRunResult &R) {
  if (!R.Layout.Damage.empty()) return R.Layout.Damage.front().Line();
  for (const emu::FlashModule &M : R.Layout.Modules) {
    if (!M.Problem.empty()) return M.File.Label() + " not run: " + M.Problem;
  }
  return "a module's dependency expression is malformed";
}

// The names the trail's fingerprints are shown with: the volume's modules
// (those the run found, when a damaged one keeps the strict listing from
// reading it) and the emulator as the PEI core.
NameTable PhaseNames(const std::string &Path, const emu::RunReport &Report) {
  NameTable Names;
  try {
    LoadVolumeNamesFile(Names, Path);
  } catch (const Error &) {
    if (!Report.Phase->Damaged) throw;
    for (const emu::FlashModule &M : Report.Phase->Run.Layout.Modules) {
      AddModuleName(Names, GuidText(M.File.Name), M.File.Label(), Path);
    }
  }
  AddModuleName(Names, emu::EMULATED_PEI_CORE_GUID, "PEICORE", "the emulator (as the PEI core)");
  return Names;
}

}  // namespace

void RunEmulation(const EmulateRequest &R) {
  const auto Started = std::chrono::steady_clock::now();
  const std::string Path = R.Image.empty() ? emu::DefaultImagePath() : R.Image;

  // What the run reads: the input and the maps beside it, which no output
  // may replace; the modules the debugger and the coverage count follow.
  std::vector<std::pair<std::string, std::string>> Inputs{{"the image", Path}};
  std::vector<const emu::LoadedImage *> Images;
  std::vector<std::pair<std::string, const emu::LoadedImage *>> Covered;
  std::vector<emu::CodeCopy> Copies;       // modules shadowed, counted with them
  std::optional<emu::LoadedImage> Image;   // the emulated boots' module
  std::optional<emu::FlashLayout> Layout;  // a PEI phase's volumes and modules
  emu::PeiRunOptions Phase = R.Phase ? *R.Phase : emu::PeiRunOptions{};
  if (R.Phase) {
    Layout = emu::LayOutFlash(Path, R.FlashBase, R.Volume);
    for (const emu::FlashModule &M : Layout->Modules) {
      if (M.Problem.empty()) Images.push_back(&M.Image);
      if (!M.MapPath.empty()) Inputs.push_back({"the map of " + M.File.Label(), M.MapPath});
    }
  } else {
    Image = LoadForRun(R, Path);
    if (R.Base) emu::RelocateImage(*Image, *R.Base);
    Images.push_back(&*Image);
    std::error_code MapEc;
    if (std::filesystem::is_regular_file(MapPathFor(Path), MapEc)) {
      Inputs.push_back({"the image's map", MapPathFor(Path)});
    }
    Covered.push_back({std::filesystem::path(Path).stem().string(), &*Image});
  }

  const CmosState Cmos = LoadCmos(R.Cmos);
  // The configuration spaces --pci named, at most 4 KiB each.
  for (emu::PciDeviceSpec &S : Phase.Pci) {
    if (S.LogOnly) continue;
    S.Config =
        ReadFile(S.Source, InputLimit{emu::PCI_EXPRESS_CONFIG_SIZE, "a configuration space"});
  }

  // The debugger connects before anything runs; its symbols come from the
  // maps of every module.
  BenchTools Tools(R.GdbPort, R.GdbSymbols, !R.Coverage.empty(), Images, Inputs, R.BreakLinks);
  emu::RunInfo Info;
  Info.CmosOrigin = Cmos.Origin;
  Info.Trace = R.Trace;
  Info.Unicode = LocaleIsUtf8();
  Info.Width = TerminalWidth();
  NameTable Names;
  emu::RunReport Report;
  if (R.Phase) {
    Phase.Cmos = Cmos.Bytes;
    Phase.Attach = [&](emu::Machine &M) { Tools.Attach(M); };
    Phase.Copied = [&](const emu::LoadedImage &Original, const emu::LoadedImage &Copy) {
      Tools.Copied(Original, Copy);
    };
    emu::PeiRunResult Result = emu::RunPeiPhase(std::move(*Layout), Phase);
    Report = emu::BuildPhaseRunReport(Info, Phase, std::move(Result));
    Names = PhaseNames(Path, Report);
    for (const emu::FlashModule &M : Report.Phase->Run.Layout.Modules) {
      if (M.Problem.empty()) Covered.push_back({M.File.Label(), &M.Image});
    }
    for (const emu::ShadowRun &S : Report.Phase->Run.Shadowed) {
      if (S.Problem.empty())
        Copies.push_back({&Report.Phase->Run.Layout.Modules[S.Module].Image, &S.Copy});
    }
  } else {
    emu::MachineConfig Config = R.Config;
    ProgressLine Progress(!R.Quiet, emu::EffectiveTscHz(Config));
    Progress.Attach(Config);
    if (Tools.Active()) Config.Attach = [&](emu::Machine &M) { Tools.Attach(M); };
    std::array<uint8_t, 256> State = Cmos.Bytes;
    std::vector<emu::BootOutcome> Boots = emu::RunBoots(*Image, Config, R.Plans, State);
    Progress.Clear();
    for (const auto &M : emu::ScenarioModules()) {
      AddModuleName(Names, M.Guid, M.Name, "the emulator's scenario");
    }
    Info.Image = &*Image;
    Info.Config = R.Config;
    Info.ShowTrail = !R.Single || !R.Cmos.empty();
    Info.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    Report = emu::BuildRunReport(Info, std::move(Boots), Cmos.Bytes);
  }
  Report.Info.Names = &Names;
  Tools.Finished(!Report.AllRan);

  // Everything is rendered before anything is saved, and saved before it is
  // shown: a run that fails to render or to write leaves every file as it
  // was. A boot or module that failed is a result, and its state is kept.
  const std::string Shown =
      R.Json ? JsonDocument(emu::RunJson(Report)) : emu::FormatRunText(Report);
  OutputSet Outputs;
  Outputs.BreakLinks(R.BreakLinks);
  for (const auto &[What, File] : Inputs) Outputs.AddInput(What, File);
  if (!R.Cmos.empty()) {
    Outputs.Add("--cmos", R.Cmos,
                std::vector<uint8_t>(Report.CmosAfter.begin(), Report.CmosAfter.end()));
  }
  if (!R.Svg.empty()) {
    const std::string Svg = emu::WaveformSvg(Report);
    Outputs.Add("--svg", R.Svg, std::vector<uint8_t>(Svg.begin(), Svg.end()));
  }
  Tools.AddCoverage(Outputs, R.Coverage, Covered, Copies);
  Outputs.Commit();
  // With an output on standard output (--svg -, --coverage -), the report
  // goes to stderr.
  fmt::print(Outputs.WritesStandardOutput() ? stderr : stdout, "{}", Shown);
  // A hang or a fault, said in one line on stderr, or a module that could
  // not run for its damage.
  if (!Report.AllRan) {
    std::fflush(stdout);
    fmt::print(stderr, "pulsetrail emulate: {}\n", Report.FailureLine);
    throw ExitStatus{1};
  }
  if (Report.Phase && Report.Phase->Damaged) {
    std::fflush(stdout);
    fmt::print(stderr, "pulsetrail emulate: damage found: {}\n", FirstDamage(Report.Phase->Run));
    throw ExitStatus{1};
  }
}

}  // namespace pulsetrail
