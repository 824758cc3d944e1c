// `pulsetrail emulate`: runs the image's entry point (and its debug channel)
// on the emulated platform, for one boot mode or the default series of
// boots, and shows what the image did to the hardware.
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "common/error.h"
#include "common/file_io.h"
#include "emulate/boots.h"
#include "emulate/image_file.h"
#include "emulate/report.h"
#include "pulsetrail/commands.h"
#include "tools/trail/names.h"

namespace pulsetrail {

namespace {

// Run treats an empty text as an option that was not given. BootModeStatus is the exception:
// --boot-mode-status may come without a value, so StatusOption's count tells whether it was used
// at all.
struct EmulateOptions {
  std::string Image;
  std::string Mode;
  std::string BootModeStatus;
  std::string Cpuid15;
  std::string Cmos;
  std::string Rtc;
  std::string Svg;
  std::string Base;
  // Read from a default MachineConfig, so the command's default cannot drift from the emulator's.
  uint64_t PauseTicks = emu::MachineConfig{}.PauseTicks;
  bool Trace = false;
  bool Json = false;
  CLI::Option *StatusOption = nullptr;
};

// Base 0 lets stoull take the base from the prefix, so 17 and 0x11 are the same value. Used must
// cover the whole text: "12ab" gives 2 of 4 characters and is refused. Max keeps the callers'
// casts to uint32_t from dropping high bits.
uint64_t ParseNumber(const std::string &Text, const std::string &Option, uint64_t Max) {
  size_t Used = 0;
  uint64_t V = 0;
  try {
    V = std::stoull(Text, &Used, 0);
  } catch (const std::exception &) {
    // stoull throws when it finds no digits or the value exceeds 64 bits. Zeroing Used fails the
    // length check below, so these cases end in the same message as trailing junk.
    Used = 0;
  }
  if (Text.empty() || Used != Text.size() || V > Max) {
    throw Error(fmt::format("{} {}: expected a number up to 0x{:X} (decimal or 0x-hex)", Option,
                            Text, Max));
  }
  return V;
}

uint32_t ParseMode(const std::string &Text) {
  std::string L;
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F could
  // be, hence the cast to unsigned char.
  for (char C : Text) L += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  if (L == "s3") return 0x11;
  if (L == "s4") return 0x05;
  if (L == "normal") return 0x00;
  return static_cast<uint32_t>(ParseNumber(Text, "--mode", 0xFFFFFFFF));
}

// Splits at the commas, then parses: "2,157,0" is cut at 1 and 5, and the push after the loop adds
// the final "0", which no comma ends. Empty parts are kept, so "2,,0" passes the count of three
// and fails in ParseNumber instead.
void ParseCpuid(const std::string &Text, emu::MachineConfig &Cfg) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t Comma; (Comma = Text.find(',', Start)) != std::string::npos; Start = Comma + 1) {
    Parts.push_back(Text.substr(Start, Comma - Start));
  }
  Parts.push_back(Text.substr(Start));
  if (Parts.size() != 3) {
    throw Error(fmt::format("--cpuid15 {}: expected EAX,EBX,ECX (three numbers)", Text));
  }
  Cfg.Cpuid15Eax = static_cast<uint32_t>(ParseNumber(Parts[0], "--cpuid15 EAX", 0xFFFFFFFF));
  Cfg.Cpuid15Ebx = static_cast<uint32_t>(ParseNumber(Parts[1], "--cpuid15 EBX", 0xFFFFFFFF));
  Cfg.Cpuid15Ecx = static_cast<uint32_t>(ParseNumber(Parts[2], "--cpuid15 ECX", 0xFFFFFFFF));
}

emu::RtcTime ParseRtc(const std::string &Text) {
  emu::RtcTime T;
  unsigned Y, Mo, D, H, Mi, S = 0;
  int N = std::sscanf(Text.c_str(), "%u-%u-%u %u:%u:%u", &Y, &Mo, &D, &H, &Mi, &S);
  // A text that stops after the minutes gives N = 5 and leaves S at its initial 0. With N below 5
  // some variables were never set, and the short-circuit keeps them from being read. The limits
  // make the casts below lossless, as 99 fits in 8 bits and 9999 in 16.
  if (N < 5 || Y > 9999 || Mo > 99 || D > 99 || H > 99 || Mi > 99 || S > 99) {
    throw Error(fmt::format("--rtc {}: expected \"YYYY-MM-DD HH:MM[:SS]\"", Text));
  }
  // Out-of-range fields are allowed on purpose: the chip can hold them and
  // the module stores what it reads.
  T.Year = static_cast<uint16_t>(Y);
  T.Month = static_cast<uint8_t>(Mo);
  T.Day = static_cast<uint8_t>(D);
  T.Hour = static_cast<uint8_t>(H);
  T.Minute = static_cast<uint8_t>(Mi);
  T.Second = static_cast<uint8_t>(S);
  return T;
}

// All option texts are parsed before the first boot, so a bad value ends the command before the
// CMOS file is written.
void Run(const EmulateOptions &O) {
  auto Started = std::chrono::steady_clock::now();
  std::string ImagePath = O.Image.empty() ? emu::DefaultImagePath() : O.Image;
  emu::LoadedImage Image = emu::LoadImageFile(ImagePath);
  // The test is on the text, so --base 0 still relocates.
  if (!O.Base.empty()) {
    emu::RelocateImage(Image, static_cast<uint32_t>(ParseNumber(O.Base, "--base", 0xFFFFFFFF)));
  }

  emu::MachineConfig Cfg;
  // PauseTicks and the CPUID values must be in Cfg before the limit is raised, since the extra is
  // worked out from Cfg. A hold of 1,000,000 ticks at 100 ticks a PAUSE would add 16 * 10,000 =
  // 160,000 instructions.
  Cfg.PauseTicks = O.PauseTicks;
  if (!O.Cpuid15.empty()) ParseCpuid(O.Cpuid15, Cfg);
  // Room for the spin of the 100 ms wait (about a dozen instructions a
  // round) on top of everything else, so that only a real hang hits it.
  Cfg.InstructionLimit += 16 * (emu::RequestedHoldTicks(Cfg) / Cfg.PauseTicks);

  std::array<uint8_t, 256> Cmos{};
  std::string CmosOrigin = "fresh (all registers 0)";
  if (!O.Cmos.empty()) {
    if (std::filesystem::exists(O.Cmos)) {
      std::vector<uint8_t> Data = ReadFile(O.Cmos);
      if (Data.size() != Cmos.size()) {
        // The reported offset is where the file departs from the expected size: 200 for a 200-byte
        // file, 256 for a 300-byte one.
        throw FileError(O.Cmos, std::min<uint64_t>(Data.size(), Cmos.size()),
                        fmt::format("expected a 256-byte extended CMOS state, the file has {} "
                                    "bytes",
                                    Data.size()));
      }
      std::copy(Data.begin(), Data.end(), Cmos.begin());
      CmosOrigin = fmt::format("{} (loaded, saved back after the run)", O.Cmos);
    } else {
      CmosOrigin = fmt::format("{} (not there yet: fresh, saved after the run)", O.Cmos);
    }
  }

  std::vector<emu::BootPlan> Plans;
  // Either --mode or --boot-mode-status selects one run; only with neither does the default series
  // run.
  bool Single = !O.Mode.empty() || O.StatusOption->count() > 0;
  if (Single) {
    emu::BootPlan P;
    P.BootMode = O.Mode.empty() ? 0x11 : ParseMode(O.Mode);
    if (O.StatusOption->count() > 0) {
      // An empty text here means the option came without its value, so the default status applies.
      P.BootModeStatus = O.BootModeStatus.empty()
                             ? 0x8000000Eu
                             : static_cast<uint32_t>(ParseNumber(O.BootModeStatus,
                                                                 "--boot-mode-status",
                                                                 0xFFFFFFFF));
    }
    P.Title = "the entry point once";
    if (!O.Rtc.empty()) P.Rtc = ParseRtc(O.Rtc);
    Plans.push_back(P);
  } else {
    Plans = emu::DefaultScenario();
    if (!O.Rtc.empty()) {
      throw Error("--rtc sets the time of a single run; give --mode too");
    }
  }

  std::vector<emu::BootOutcome> Boots;
  for (const auto &P : Plans) {
    // Every plan gets the same Cmos array, which is also what is saved below, so the boots must
    // run in plan order.
    Boots.push_back(emu::RunBoot(Image, Cfg, P, Cmos));
    // The failed boot stays as the last entry, so the reports can show it; later plans are
    // dropped.
    if (Boots.back().Failed) break;
  }
  // Also reached after a failed boot, so the file then holds the registers as that boot left them.
  if (!O.Cmos.empty()) {
    WriteFileAtomic(O.Cmos, std::vector<uint8_t>(Cmos.begin(), Cmos.end()));
  }

  NameTable Names;
  for (const auto &M : emu::ScenarioModules()) {
    AddModuleName(Names, M.Guid, M.Name, "the emulator's scenario");
  }
  emu::RunInfo Info;
  // Info keeps plain pointers to Image and Names, so both locals must outlive the report calls
  // below.
  Info.Image = &Image;
  Info.Config = Cfg;
  Info.CmosOrigin = CmosOrigin;
  Info.Trace = O.Trace;
  Info.ShowTrail = !Single || !O.Cmos.empty();
  Info.Names = &Names;
  // Taken before any report is built, so it covers loading and running but not the output.
  Info.Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();

  if (!O.Svg.empty()) {
    std::string Svg = emu::WaveformSvg(Info, Boots);
    WriteFileAtomic(O.Svg, std::vector<uint8_t>(Svg.begin(), Svg.end()));
  }
  if (O.Json) {
    fmt::print("{}\n", emu::RunJson(Info, Boots).dump(2));
  } else {
    fmt::print("{}", emu::FormatRunText(Info, Boots));
  }
  // Thrown last, so the SVG and the report are already out when a boot fails and the exit status
  // becomes 1.
  if (!emu::AllRan(Boots)) throw ExitStatus{1};
}

}  // namespace

void RegisterEmulateCommand(CLI::App &App) {
  // CLI11 writes into these fields when it parses, after this function has returned. The
  // callback's copy of the shared_ptr keeps them alive until then.
  auto O = std::make_shared<EmulateOptions>();
  CLI::App *Sub = App.add_subcommand(
      "emulate",
      "Run the firmware image on an emulated IA-32 platform. With no options: a cold boot, a "
      "normal boot, an S3 and an S4 resume on a fresh CMOS, each followed by the boot trail.");
  Sub->add_option("--image", O->Image,
                  "TE image, FFS file or firmware volume to run (default: the build's, from "
                  "<build>/firmware/)")
      ->type_name("FILE");
  Sub->add_option("--base", O->Base,
                  "Relocate the image so that its TE header lies at ADDRESS instead of running "
                  "in place where it was packed for")
      ->type_name("ADDRESS");
  Sub->add_option("--mode", O->Mode,
                  "Run the entry point once with this boot mode: s3, s4, normal or a number "
                  "(0x11)")
      ->type_name("MODE");
  O->StatusOption =
      Sub->add_option("--boot-mode-status", O->BootModeStatus,
                      "Make GetBootMode fail, with this status (default 0x8000000E, "
                      "EFI_NOT_FOUND); runs once, as --mode s3 unless --mode says otherwise")
          ->expected(0, 1)
          ->type_name("[STATUS]");
  Sub->add_option("--cpuid15", O->Cpuid15,
                  "CPUID leaf 0x15 as EAX,EBX,ECX (default 2,157,0: 1884 MHz on a 24 MHz "
                  "crystal)")
      ->type_name("EAX,EBX,ECX");
  Sub->add_option("--cmos", O->Cmos,
                  "256-byte extended CMOS state: loaded before the run (fresh when missing), "
                  "saved after it, so runs follow one another like boots")
      ->type_name("FILE");
  Sub->add_option("--rtc", O->Rtc, "RTC time of a single run, \"YYYY-MM-DD HH:MM[:SS]\"")
      ->type_name("TIME");
  // The lower bound of 1 matters beyond the emulation: Run divides by PauseTicks.
  Sub->add_option("--pause-ticks", O->PauseTicks,
                  "Counter ticks one PAUSE costs (bounds the overshoot of a wait)")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40))
      ->type_name("TICKS");
  Sub->add_flag("--trace", O->Trace, "List every hardware access in order with its virtual time");
  Sub->add_flag("--json", O->Json, "Print the run as JSON");
  Sub->add_option("--svg", O->Svg, "Write the PD reset waveform as an SVG picture to FILE")
      ->type_name("FILE");
  Sub->callback([O] { Run(*O); });
}

}  // namespace pulsetrail
