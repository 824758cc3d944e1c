// `pulsetrail trail`: reads the boot trail from a CMOS dump or the live
// machine and shows it, with module names when given.
#include "tools/pulsetrail/trail_command.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_text.h"
#include "tools/common/output_file.h"
#include "tools/pulsetrail/commands.h"
#include "tools/trail/decode.h"
#include "tools/trail/live.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {

std::string RunTrail(const TrailOptions &Options) {
  if (Options.Live == !Options.CmosFile.empty()) {
    throw Error("trail: give either --cmos FILE or --live");
  }
  if (!Options.SaveFile.empty() && !Options.Live) {
    throw Error("trail: --save keeps the live registers and needs --live");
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
      for (const auto &Path : Options.NamesFiles) Save.AddInput("--names", Path);
      for (const auto &Path : Options.Volumes) Save.AddInput("--fv", Path);
      Save.Add("--save", Options.SaveFile, std::vector<uint8_t>(Live.Bank.begin(), Live.Bank.end()));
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
    return JsonText(TrailJson(Report, Table, Origin)) + "\n";
  }
  std::string Text = FormatTrailText(Report, Table, Origin);
  if (!Options.SaveFile.empty()) {
    Text += fmt::format("\nRegisters 0x80-0xFF saved to {} (128 bytes; read it again with --cmos)\n",
                        Options.SaveFile);
  }
  return Text;
}

void RegisterTrailCommand(CLI::App &App) {
  auto Options = std::make_shared<TrailOptions>();
  CLI::App *Command = App.add_subcommand(
      "trail", "Read back the boot trail the module keeps in extended CMOS: the last module entered and when, "
               "and the last record of up to three earlier boots");
  auto *Cmos = Command
                   ->add_option("--cmos", Options->CmosFile,
                                "A CMOS dump: 256 bytes of the extended bank (register = offset) or 128 bytes of "
                                "registers 0x80-0xFF")
                   ->type_name("FILE");
  auto *Live = Command->add_flag("--live", Options->Live,
                                 "Read the running machine's registers: through the kernel's CMOS driver where it "
                                 "reaches registers 0x80-0xFF, else through /dev/port (root; only the index port "
                                 "0x72 is written)");
  Cmos->excludes(Live);
  auto *Save = Command->add_option("--save", Options->SaveFile, "With --live: also keep registers 0x80-0xFF as a 128-byte dump")
      ->type_name("FILE")
      ->needs(Live);
  auto *Names = Command->add_option("--names", Options->NamesFiles, "Module names, lines of \"GUID name\" (may be repeated)")
      ->type_name("FILE");
  auto *Volumes = Command->add_option("--fv", Options->Volumes, "Firmware volumes or FFS files to take module names from")
      ->type_name("FILE...");
  Command->add_flag("--json", Options->Json, "Print the report as JSON");
  Command->callback([=] {
    RequireValue(Cmos, Options->CmosFile);
    RequireValue(Save, Options->SaveFile);
    RequireValues(Names, Options->NamesFiles);
    RequireValues(Volumes, Options->Volumes);
    fmt::print("{}", RunTrail(*Options));
  });
}

}  // namespace pulsetrail
