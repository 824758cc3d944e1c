// `pulsetrail emulate`: runs the image's entry point (and its debug channel)
// on the emulated platform, for one boot mode or the default series of
// boots, and shows what the image did to the hardware. Every option is
// checked before the image is loaded.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "tools/common/boot_mode.h"
#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_document.h"
#include "tools/common/output_file.h"
#include "tools/common/number.h"
#include "tools/common/path_text.h"
#include "tools/common/status.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/image_file.h"
#include "tools/emulate/pci_bus.h"
#include "tools/emulate/report.h"
#include "tools/emulate/user_devices.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/map_file.h"
#include "tools/image/te.h"
#include "tools/pulsetrail/bench_tools.h"
#include "tools/pulsetrail/commands.h"
#include "tools/pulsetrail/emulate_options.h"
#include "tools/pulsetrail/emulate_request.h"
#include "tools/pulsetrail/flash_options.h"
#include "tools/pulsetrail/terminal.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

// The options as given.
struct EmulateOptions {
  std::string Image;
  std::string Mode;
  std::string BootModeStatus;
  std::string Cpuid15;
  std::string Cmos;
  std::string Rtc;
  std::string Boots;
  std::string Svg;
  std::string Base;
  std::string PauseTicks;
  std::string File, Map;
  FlashOptions Flash;
  bool Trace = false;
  bool Json = false;
  bool Quiet = false;
  bool BreakLinks = false;
  CLI::Option *FileOption = nullptr, *MapOption = nullptr;
  // A PEI phase (--dispatch) and what only it takes; the debugger and the
  // coverage count go with either kind of run.
  bool Dispatch = false;
  bool Strict = false;
  std::vector<std::string> Ports, Mmio, Pci;
  std::string MaxInstructions, MaxPhaseInstructions, Gdb, GdbSymbols, Coverage;
  CLI::Option *MaxOption = nullptr, *MaxPhaseOption = nullptr, *GdbOption = nullptr,
              *GdbSymbolsOption = nullptr, *CoverageOption = nullptr, *PortOption = nullptr,
              *MmioOption = nullptr, *PciOption = nullptr;
  std::string Memory;
  CLI::Option *MemoryOption = nullptr;
  CLI::Option *ImagePositional = nullptr, *ImageOption = nullptr, *ModeOption = nullptr,
              *StatusOption = nullptr, *CpuidOption = nullptr, *CmosOption = nullptr,
              *RtcOption = nullptr, *BootsOption = nullptr, *SvgOption = nullptr,
              *BaseOption = nullptr, *PauseOption = nullptr;
};

// The largest PAUSE cost taken: beyond it a wait would be a handful of
// rounds and say nothing about the module's loop.
constexpr uint64_t MAX_PAUSE_TICKS = uint64_t(1) << 40;

// The largest instruction budget taken, for a call or for a whole phase.
constexpr uint64_t MAX_INSTRUCTIONS = uint64_t(1) << 40;

// The longest series --boots runs.
constexpr size_t MAX_BOOTS = 16;

// Takes the three registers in the order EAX,EBX,ECX. The default of 2,157,0 shows their use: EBX
// / EAX is the ratio of counter to crystal, so a 24 MHz crystal gives 24 * 157 / 2 = 1884 MHz. A
// part left out is an error, not a 0.
void ParseCpuid(const std::string &Text, emu::MachineConfig &Cfg) {
  std::vector<std::string> Parts = SplitCommas(Text);
  if (Parts.size() != 3) {
    throw Error(fmt::format("--cpuid15 {}: expected EAX,EBX,ECX (three numbers)", Text));
  }
  Cfg.Cpuid15Eax = ParseNumber32(Parts[0], "--cpuid15 EAX");
  Cfg.Cpuid15Ebx = ParseNumber32(Parts[1], "--cpuid15 EBX");
  Cfg.Cpuid15Ecx = ParseNumber32(Parts[2], "--cpuid15 ECX");
}

// What every run takes: the input, the outputs, the platform and the tools.
EmulateRequest CheckCommon(const EmulateOptions &O) {
  if (O.ImagePositional->count() > 0 && O.ImageOption->count() > 0) {
    throw UsageError("emulate: give the image once, as IMAGE or as --image");
  }
  RequireValue(O.ImagePositional->count() > 0 ? O.ImagePositional : O.ImageOption, O.Image,
               "a TE image, FFS file or firmware volume");
  RequireValue(O.CmosOption, O.Cmos);
  if (O.CmosOption->count() > 0 && O.Cmos == STANDARD_STREAM) {
    throw UsageError(
        "--cmos -: the CMOS state is loaded before the run and saved back after it, so it must "
        "be a file the next run can start from; standard input and output are not one file");
  }
  RequireValue(O.SvgOption, O.Svg);
  RequireValue(O.FileOption, O.File, "a name GUID or user-interface name");
  RequireValue(O.MapOption, O.Map);
  EmulateRequest R;
  R.File = O.File;
  R.FileGiven = O.FileOption->count() > 0;
  R.Map = O.Map;
  R.FlashBase = O.Flash.Base();
  R.Image = O.Image;
  R.Cmos = O.Cmos;
  R.Svg = O.Svg;
  R.Trace = O.Trace;
  R.Json = O.Json;
  R.Quiet = O.Quiet;
  if (O.BaseOption->count() > 0) {
    R.Base =
        ParseNumber32(O.Base, "--base", "a 32-bit address such as 0xFFF00078 (decimal or 0x-hex)");
  }
  if (O.PauseOption->count() > 0) {
    R.Config.PauseTicks = ParseNumber(O.PauseTicks, "--pause-ticks", MAX_PAUSE_TICKS);
    if (R.Config.PauseTicks == 0) {
      throw Error(
          fmt::format("--pause-ticks 0: expected a number from 1 to 0x{:X}", MAX_PAUSE_TICKS));
    }
  }
  if (O.CpuidOption->count() > 0) ParseCpuid(O.Cpuid15, R.Config);
  if (O.MaxOption->count() > 0) {
    R.Config.InstructionLimit =
        ParseNumber(O.MaxInstructions, "--max-instructions", MAX_INSTRUCTIONS);
    if (R.Config.InstructionLimit == 0)
      throw UsageError("--max-instructions 0: expected at least 1");
  }
  RequireValue(O.GdbSymbolsOption, O.GdbSymbols);
  RequireValue(O.CoverageOption, O.Coverage);
  if (O.GdbOption->count() > 0)
    R.GdbPort = static_cast<uint16_t>(ParseNumber(O.Gdb, "--gdb", 0xFFFF));
  if (O.GdbSymbolsOption->count() > 0 && !R.GdbPort)
    throw UsageError("--gdb-symbols goes with --gdb");
  R.GdbSymbols = O.GdbSymbols;
  R.Coverage = O.Coverage;
  R.BreakLinks = O.BreakLinks;
  return R;
}

// What both kinds of run take, each read once: the boot mode, what
// GetBootMode returns, and the RTC times.
struct BootOptions {
  std::optional<uint32_t> Mode;
  std::optional<uint32_t> BootModeStatus;
  std::vector<emu::RtcTime> Times;
};

BootOptions CheckBoot(const EmulateOptions &O) {
  BootOptions B;
  if (O.ModeOption->count() > 0) B.Mode = ParseBootMode(O.Mode, "--mode");
  if (O.StatusOption->count() > 0) {
    B.BootModeStatus = O.BootModeStatus.empty()
                           ? STATUS_NOT_FOUND
                           : ParseStatus(O.BootModeStatus, "--boot-mode-status");
  }
  if (O.RtcOption->count() > 0) B.Times = ParseRtcList(O.Rtc);
  return B;
}

// A PEI phase's options (--dispatch), over the platform CheckCommon read.
emu::PeiRunOptions CheckPhase(const EmulateOptions &O, const EmulateRequest &R,
                              const BootOptions &B) {
  if (O.BaseOption->count() > 0 || O.SvgOption->count() > 0 || R.FileGiven ||
      O.MapOption->count() > 0 || O.BootsOption->count() > 0) {
    throw UsageError(
        "--dispatch runs every module where the input puts it, each with the map named after "
        "it, for one boot: --base, --svg, --file, --map and --boots do not apply");
  }
  emu::PeiRunOptions P;
  P.Config = R.Config;
  P.Config.BootMode = B.Mode.value_or(0x00);
  if (B.BootModeStatus) P.Config.BootModeStatus = *B.BootModeStatus;
  if (!B.Times.empty()) {
    if (B.Times.size() != 1)
      throw UsageError("--rtc with --dispatch: give one time, the phase is one boot");
    P.Config.Rtc = B.Times[0];
  }
  P.MaxInstructions = R.Config.InstructionLimit;
  if (O.MaxPhaseOption->count() > 0) {
    P.PhaseInstructions =
        ParseNumber(O.MaxPhaseInstructions, "--max-phase-instructions", MAX_INSTRUCTIONS);
    if (P.PhaseInstructions == 0)
      throw UsageError("--max-phase-instructions 0: expected at least 1");
  }
  P.Strict = O.Strict;
  if (O.MemoryOption->count() > 0) ParseMemoryOption(O.Memory, P);
  for (const std::string &S : O.Ports) P.Ports.push_back(ParsePortSpec(S));
  try {
    emu::PortDevices Claimed(P.Ports);  // two devices on one port are refused here
  } catch (const Error &E) {
    throw UsageError(fmt::format("--port {}", E.what()));
  }
  for (const std::string &S : O.Mmio) P.Mmio.push_back(ParseMmioSpec(S));
  for (const std::string &S : O.Pci) P.Pci.push_back(ParsePciSpec(S));
  try {
    // One function named twice is refused here; the spaces come later.
    std::vector<emu::PciDeviceSpec> Locations = P.Pci;
    for (emu::PciDeviceSpec &L : Locations) L.LogOnly = true;
    emu::PciBus Named(Locations);
  } catch (const Error &E) {
    throw UsageError(fmt::format("--pci: {}", E.what()));
  }
  return P;
}

// The emulated boots: the series, one entry, or the default four.
void CheckBoots(const EmulateOptions &O, const BootOptions &B, EmulateRequest &R) {
  for (const CLI::Option *Only : {O.PortOption, O.MmioOption, O.PciOption, O.MaxPhaseOption,
                                  O.MemoryOption, O.Flash.VolumeOption}) {
    if (Only->count() > 0) {
      throw UsageError(
          fmt::format("{} applies to a PEI phase: give --dispatch too", Only->get_name()));
    }
  }
  if (O.Strict) throw UsageError("--strict applies to a PEI phase: give --dispatch too");

  const bool Series = O.BootsOption->count() > 0;
  R.Single = B.Mode || B.BootModeStatus;
  if (Series && R.Single) {
    throw UsageError(
        "--boots runs a series of boots and --mode or --boot-mode-status one entry: give one of "
        "them");
  }
  if (Series) {
    std::vector<std::string> Modes = SplitCommas(O.Boots);
    if (Modes.size() > MAX_BOOTS) {
      throw UsageError(fmt::format("--boots {}: {} boots, at most {} are run at once", O.Boots,
                                   Modes.size(), MAX_BOOTS));
    }
    for (size_t I = 0; I < Modes.size(); ++I) {
      // Without --rtc, each boot an hour after the one before.
      emu::RtcTime Time;
      Time.Hour = static_cast<uint8_t>((Time.Hour + I) % 24);
      Time.Day = static_cast<uint8_t>(Time.Day + (14 + I) / 24);
      R.Plans.push_back(emu::AnnouncedBoot(ParseBootMode(Modes[I], "--boots"), Time));
    }
  } else if (R.Single) {
    // With a CMOS carried from run to run, the run is a boot like the
    // default ones, so the trail moves; without, the entry alone.
    const uint32_t EntryMode = B.Mode.value_or(0x11);
    emu::BootPlan P =
        O.CmosOption->count() > 0 ? emu::AnnouncedBoot(EntryMode, emu::RtcTime{}) : emu::BootPlan{};
    if (O.CmosOption->count() == 0) {
      P.BootMode = EntryMode;
      P.Title = "the entry point once";
    }
    if (B.BootModeStatus) P.BootModeStatus = *B.BootModeStatus;
    R.Plans.push_back(P);
  } else {
    R.Plans = emu::DefaultScenario();
  }
  if (!B.Times.empty()) {
    if (B.Times.size() != R.Plans.size()) {
      throw UsageError(
          fmt::format("--rtc gives {} time{} for {} boot{}: give one per boot, separated by commas",
                      B.Times.size(), B.Times.size() == 1 ? "" : "s", R.Plans.size(),
                      R.Plans.size() == 1 ? "" : "s"));
    }
    for (size_t I = 0; I < B.Times.size(); ++I) R.Plans[I].Rtc = B.Times[I];
  }
}

// The options checked and turned into the run's request, each read once.
EmulateRequest Check(const EmulateOptions &O) {
  EmulateRequest R = CheckCommon(O);
  const BootOptions B = CheckBoot(O);
  if (O.Dispatch) {
    R.Phase = CheckPhase(O, R, B);
    R.Volume = O.Flash.Choice();
  } else {
    CheckBoots(O, B, R);
  }
  return R;
}

}  // namespace

void RegisterEmulateCommand(CLI::App &App) {
  auto O = std::make_shared<EmulateOptions>();
  CLI::App *Sub = App.add_subcommand(
      "emulate",
      "Run the firmware image on an emulated IA-32 platform. With no options: a cold boot, a "
      "normal boot, an S3 and an S4 resume on a fresh CMOS, each followed by the boot trail.");
  O->ImagePositional = Sub->add_option(
      "IMAGE", O->Image,
      "TE image, FFS file, firmware volume or whole flash image to run (default: the "
      "firmware installed with the program, or the build's)");
  // The older spelling of the image, still taken.
  O->ImageOption = Sub->add_option("--image", O->Image, "The same as IMAGE")
                       ->type_name("FILE")
                       ->group("Older spellings");
  O->FileOption =
      Sub->add_option(
             "--file", O->File,
             "With a volume or flash image: the file to run, by name GUID or user-interface "
             "name (default: pulsetrail's own GUID)")
          ->type_name("GUID|NAME");
  O->MapOption = Sub->add_option("--map", O->Map,
                                 "The link map that names the module's symbols (default: the "
                                 ".map beside the image)")
                     ->type_name("FILE");
  O->Flash.AddFlashBase(Sub);
  O->Flash.AddVolume(Sub,
                     "With --dispatch and a flash image: the volume to dispatch, by its index as "
                     "inspect lists it, the name GUID of its extended header, or 0x and its "
                     "offset (default: the only volume, else the one holding a PEI core)");
  O->BaseOption =
      Sub->add_option("--base", O->Base,
                      "Relocate the image so that its TE header lies at ADDRESS instead of "
                      "running in place where it was packed for")
          ->type_name("ADDRESS");
  O->ModeOption =
      Sub->add_option("--mode", O->Mode,
                      "Run the entry point once with this boot mode: s3, s4, normal, a BOOT_... "
                      "name or a number (0x11)")
          ->type_name("MODE");
  O->StatusOption =
      Sub->add_option("--boot-mode-status", O->BootModeStatus,
                      fmt::format("Make GetBootMode fail, with this status, a name or a number "
                                  "(default {}, 0x{:08X}); runs once, as --mode s3 unless --mode "
                                  "says otherwise",
                                  StatusName(STATUS_NOT_FOUND), STATUS_NOT_FOUND))
          ->expected(0, 1)
          ->type_name("[STATUS]");
  O->CpuidOption =
      Sub->add_option("--cpuid15", O->Cpuid15,
                      "CPUID leaf 0x15 as EAX,EBX,ECX (default 2,157,0: 1884 MHz on a 24 MHz "
                      "crystal)")
          ->type_name("EAX,EBX,ECX");
  O->CmosOption =
      Sub->add_option("--cmos", O->Cmos,
                      "256-byte extended CMOS state: loaded before the run (fresh when missing), "
                      "saved after it, so runs follow one another like boots")
          ->type_name("FILE");
  O->BootsOption =
      Sub->add_option(
             "--boots", O->Boots,
             "Run a series of boots with these boot modes, separated by commas (s3,normal,s4), "
             "each announcing the PEI core and its modules like the default boots")
          ->type_name("MODES");
  O->RtcOption =
      Sub->add_option(
             "--rtc", O->Rtc,
             "RTC time of each boot, \"YYYY-MM-DD HH:MM[:SS]\" or \"YYYY-MM-DDTHH:MM[:SS]\", "
             "separated by commas: one per boot")
          ->type_name("TIMES");
  O->PauseOption =
      Sub->add_option("--pause-ticks", O->PauseTicks,
                      fmt::format("Counter ticks one PAUSE costs, 1 to 0x{:X} (default {}; bounds "
                                  "the overshoot of a wait)",
                                  MAX_PAUSE_TICKS, emu::MachineConfig{}.PauseTicks))
          ->type_name("TICKS");
  Sub->add_flag("--trace", O->Trace, "List every hardware access in order with its virtual time");
  Sub->add_flag("--json", O->Json, "Print the run as JSON");
  AddBreakLinksFlag(Sub, O->BreakLinks);
  Sub->add_flag("--quiet", O->Quiet,
                "No progress line on stderr (it is shown, on a terminal only, once a run takes "
                "over a second)");
  O->SvgOption =
      Sub->add_option("--svg", O->Svg, "Write the PD reset waveform as an SVG picture to FILE")
          ->type_name("FILE");
  Sub->add_flag(
         "--dispatch", O->Dispatch,
         "Run a PEI phase: every PEIM of the volume or flash image in the order its dependency "
         "expressions allow, with the PEI services a core offers, then the order, each module's "
         "result, a timeline and the boot trail (boot mode from --mode, default normal)")
      ->group("PEI phase");
  O->PortOption =
      Sub->add_option("--port", O->Ports,
                      "With --dispatch: a device on a port, PORT=post (POST codes), PORT=uart (a "
                      "16550 at PORT..PORT+7, its text in the report), PORT=ignore or PORT=log; "
                      "may be repeated")
          ->type_name("PORT=ROLE")
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->group("PEI phase");
  O->MmioOption =
      Sub->add_option("--mmio", O->Mmio,
                      "With --dispatch: RAM at ADDRESS,SIZE=ram, or RAM whose accesses are shown, "
                      "ADDRESS,SIZE=log; may be repeated")
          ->type_name("ADDRESS,SIZE=ROLE")
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->group("PEI phase");
  O->PciOption =
      Sub->add_option("--pci", O->Pci,
                      "With --dispatch: a PCI function at BB:DD.F (hexadecimal bus and device), "
                      "its configuration space from FILE (256 or 4096 bytes), or =log for one "
                      "that reads as all ones; reached through ports 0xCF8/0xCFC and the PCI "
                      "configuration PPI, every access shown; may be repeated")
          ->type_name("BB:DD.F=FILE|log")
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->group("PEI phase");
  O->MemoryOption =
      Sub->add_option("--memory", O->Memory,
                      "With --dispatch: the board's permanent memory, which a memory-init "
                      "module installs with InstallPeiMemory; SIZE (K or M for KiB or MiB, at "
                      "most 1 GiB) from ADDRESS (default 64M@0x100000)")
          ->type_name("SIZE@ADDRESS")
          ->group("PEI phase");
  O->MaxOption =
      Sub->add_option(
             "--max-instructions", O->MaxInstructions,
             "Instructions a call (with --dispatch: one module's entry) may run before it "
             "counts as hung (default 20,000,000: four times what the 100 ms hold takes at "
             "the slowest counter rate)")
          ->type_name("N")
          ->group("PEI phase");
  O->MaxPhaseOption =
      Sub->add_option("--max-phase-instructions", O->MaxPhaseInstructions,
                      fmt::format("With --dispatch: instructions the whole phase may run, every "
                                  "entry, notification and callback together, before it counts "
                                  "as hung (default {} times --max-instructions)",
                                  emu::PHASE_BUDGET_FACTOR))
          ->type_name("N")
          ->group("PEI phase");
  Sub->add_flag(
         "--strict", O->Strict,
         fmt::format("With --dispatch: a PEI service the bench does not model is a fault, not {}",
                     StatusName(STATUS_UNSUPPORTED)))
      ->group("PEI phase");
  O->GdbOption =
      Sub->add_option(
             "--gdb", O->Gdb,
             "Wait for GDB on 127.0.0.1:PORT (0: any free port) before the first instruction "
             "and serve it (registers, memory, breakpoints, step, continue)")
          ->type_name("PORT")
          ->group("Debugging");
  O->GdbSymbolsOption =
      Sub->add_option("--gdb-symbols", O->GdbSymbols,
                      "With --gdb: write GDB's command file that loads every module's symbols "
                      "where it runs (`source FILE`) here, with the files it names beside it "
                      "(default: a private folder of the run's own in the temp folder)")
          ->type_name("FILE")
          ->group("Debugging");
  O->CoverageOption =
      Sub->add_option("--coverage", O->Coverage,
                      "Write what ran, per function of each module's map, to FILE, and as an "
                      "lcov tracefile to FILE.info")
          ->type_name("FILE")
          ->group("Debugging");
  Sub->callback([O] { RunEmulation(CheckingUsage([&] { return Check(*O); })); });
}

}  // namespace pulsetrail
