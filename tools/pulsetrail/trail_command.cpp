// `pulsetrail trail`: reads the boot trail from a CMOS dump or the live
// machine and shows it, with module names when given.
#include "tools/pulsetrail/trail_command.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_document.h"
#include "tools/common/output_file.h"
#include "tools/pulsetrail/commands.h"
#include "tools/pulsetrail/terminal.h"
#include "tools/trail/decode.h"
#include "tools/trail/live.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {

namespace {

// The report is laid out for 80 columns and kept so on wider terminals; on
// a narrower one each longer line is wrapped at its words, under its own
// indent.
std::string FitWidth(const std::string &Text, size_t Width) {
  if (Width >= 80) return Text;
  std::string Out;
  for (size_t At = 0; At < Text.size();) {
    size_t End = Text.find('\n', At);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(At, End - At);
    if (Line.size() <= Width) {
      Out += Line + "\n";
    } else {
      Out += WrapText(Line, Width, Line.find_first_not_of(' '));
    }
    At = End + 1;
  }
  return Out;
}

}  // namespace

std::string RunTrail(const TrailOptions &Options) {
  if (Options.Live == !Options.CmosFile.empty()) {
    throw UsageError(Options.Live
                         ? "trail: give either a CMOS dump or --live, not both"
                         : "trail: give a CMOS dump to read (pulsetrail trail DUMP) or --live");
  }
  if (!Options.SaveFile.empty() && !Options.Live) {
    throw UsageError("trail: --save keeps the live registers and needs --live");
  }

  // Names first: a mistake there is reported before any port is touched.
  std::optional<NameTable> Names;
  if (!Options.NamesFiles.empty() || !Options.Volumes.empty()) {
    Names.emplace();
    for (const auto &Path : Options.NamesFiles) {
      LoadNamesFile(*Names, Path);
    }
    for (const auto &Path : Options.Volumes) {
      LoadVolumeNamesFile(*Names, Path);
    }
  }

  TrailReport Report;
  std::string Origin;
  if (Options.Live) {
    LiveTrail Live = ReadLiveTrail(Options.Sources, ::geteuid() == 0);
    if (!Options.SaveFile.empty()) {
      OutputSet Save;
      Save.BreakLinks(Options.BreakLinks);
      for (const auto &Path : Options.NamesFiles) Save.AddInput("--names", Path);
      for (const auto &Path : Options.Volumes) Save.AddInput("--fv", Path);
      Save.Add("--save", Options.SaveFile,
               std::vector<uint8_t>(Live.Bank.begin(), Live.Bank.end()));
      Save.Commit();
    }
    Report = DecodeLiveTrail(Live);
    Origin = Live.Read.Path;
  } else {
    Report = DecodeTrail(ReadFile(Options.CmosFile, CMOS_INPUT), Options.CmosFile);
    Origin = Options.CmosFile;
  }

  const NameTable *Table = Names ? &*Names : nullptr;
  if (Options.Json) {
    return JsonDocument(TrailJson(Report, Table, Origin));
  }
  std::string Text = FormatTrailText(Report, Table, Origin);
  if (Options.SaveFile == STANDARD_STREAM) {
    Text +=
        "\nRegisters 0x80-0xFF written to standard output (128 bytes; read them again with "
        "pulsetrail trail -)\n";
  } else if (!Options.SaveFile.empty()) {
    Text += fmt::format(
        "\nRegisters 0x80-0xFF saved to {} (128 bytes; read it again with pulsetrail trail FILE)\n",
        Options.SaveFile);
  }
  return FitWidth(Text, Options.Width);
}

bool TrailReportToStderr(const TrailOptions &Options) {
  return Options.SaveFile == STANDARD_STREAM;
}

void RegisterTrailCommand(CLI::App &App) {
  auto Options = std::make_shared<TrailOptions>();
  CLI::App *Command = App.add_subcommand("trail",
                                         "Read back the boot trail the module keeps in extended "
                                         "CMOS: the last module entered and when, "
                                         "and the last record of up to three earlier boots");
  auto *Dump = Command->add_option(
      "DUMP", Options->CmosFile,
      "A CMOS dump: 256 bytes of the extended bank (register = offset, as emulate --cmos "
      "saves it) or 128 bytes of registers 0x80-0xFF (as --save writes it)");
  // The older spelling of the dump, kept working out of sight.
  auto *Cmos = Command->add_option("--cmos", Options->CmosFile, "The same as DUMP")
                   ->type_name("FILE")
                   ->group("Older spellings");
  Command->add_flag(
      "--live", Options->Live,
      "Read the running machine's registers instead of a dump: through the kernel's "
      "CMOS driver where it reaches registers 0x80-0xFF, else through /dev/port (root; "
      "only the index port 0x72 is written)");
  auto *Save =
      Command
          ->add_option("--save", Options->SaveFile,
                       "With --live: also keep registers 0x80-0xFF as a 128-byte dump in FILE "
                       "(-: on standard output, the report then on stderr)")
          ->type_name("FILE");
  auto *Names = Command
                    ->add_option("--names", Options->NamesFiles,
                                 "Module names from FILE, lines of \"GUID name\" (may be repeated)")
                    ->type_name("FILE")
                    ->expected(1)
                    ->allow_extra_args(false)
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto *Volumes =
      Command
          ->add_option(
              "--fv", Options->Volumes,
              "Module names from the files of a firmware volume or FFS file (may be repeated)")
          ->type_name("FILE")
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  Command->add_flag("--json", Options->Json, "Print the report as JSON");
  AddBreakLinksFlag(Command, Options->BreakLinks);
  Command->callback([=] {
    CheckingUsage([&] {
      if (Dump->count() > 0 && Cmos->count() > 0) {
        throw UsageError("trail: give the dump once, as DUMP or as --cmos");
      }
      RequireValue(Dump->count() > 0 ? Dump : Cmos, Options->CmosFile, "a CMOS dump file");
      RequireValue(Save, Options->SaveFile);
      RequireValues(Names, Options->NamesFiles);
      RequireValues(Volumes, Options->Volumes);
    });
    Options->Width = TerminalWidth();
    // With the dump on standard output (--save -), the report goes to stderr.
    const std::string Shown = RunTrail(*Options);
    fmt::print(TrailReportToStderr(*Options) ? stderr : stdout, "{}", Shown);
  });
}

}  // namespace pulsetrail
