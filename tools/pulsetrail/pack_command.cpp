// `pulsetrail pack`: PE32 -> rebased TE -> FFS file (-> firmware volume).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/common/json_document.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"
#include "tools/common/number.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"
#include "tools/image/known_guids.h"
#include "tools/image/map_file.h"
#include "tools/image/pack.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

namespace {
struct PackArgs {
  std::string Input;
  std::string Base;
  CLI::Option *BaseOption = nullptr;
  std::string TeOut, FfsOut, FvOut;
  CLI::Option *TeOption = nullptr, *FfsOption = nullptr, *FvOption = nullptr;
  bool Volume = false;
  std::string UiName = DEFAULT_UI_NAME;
  std::string Guid;
  CLI::Option *GuidOption = nullptr;
  std::string Depex;
  CLI::Option *DepexOption = nullptr;
  bool Json = false;
  bool BreakLinks = false;
};

// Only the last extension is replaced and the directory stays: out/boot.efi with ".te" gives
// out/boot.te.
std::string Beside(const std::string &Input, const char *Extension) {
  return std::filesystem::path(Input).replace_extension(Extension).string();
}

// The outputs of one pack, written together once all are made. The symbols'
// RVAs do not change with the base, so every output gets the linker's map
// beside it under its own base name (once, where outputs share a base name,
// and never over the input's own map).
class PackOutputs {
 public:
  PackOutputs(const std::string &Input, bool BreakLinks) : MapIn(MapPathFor(Input)) {
    Set.BreakLinks(BreakLinks);
    Set.AddInput("the input", Input);
    std::error_code Ec;
    if (std::filesystem::is_regular_file(MapIn, Ec)) {
      Map = ReadFile(MapIn, MAP_INPUT);
      Set.AddInput("the input's map", MapIn);
      MapIds.push_back(IdentifyFile(MapIn));
    }
  }
  void Add(const std::string &What, const std::string &Path, const std::vector<uint8_t> &Data) {
    if (Path.empty()) return;
    Set.Add(What, Path, Data);
    if (!Map || Path == STANDARD_STREAM) return;
    const std::string MapOut = MapPathFor(Path);
    const FileIdentity Id = IdentifyFile(MapOut);
    if (std::find(MapIds.begin(), MapIds.end(), Id) != MapIds.end()) return;
    MapIds.push_back(Id);
    Set.Add("the map beside " + What, MapOut, *Map);
  }
  void Commit() { Set.Commit(); }
  bool WritesStandardOutput() const { return Set.WritesStandardOutput(); }

 private:
  std::string MapIn;
  std::optional<std::vector<uint8_t>> Map;
  std::vector<FileIdentity> MapIds;  // the input's map, then each written
  OutputSet Set;
};

// The options checked, before the input is read.
struct PackRequest {
  std::optional<uint64_t> Base;
  std::string TeOut, FfsOut, FvOut;
  Guid Name = PULSETRAIL_MODULE_GUID;
  std::vector<uint8_t> Depex = {DEPEX_TRUE, DEPEX_END};
};

PackRequest CheckPack(const PackArgs &A) {
  RequireValue(A.TeOption, A.TeOut);
  RequireValue(A.FfsOption, A.FfsOut);
  RequireValue(A.FvOption, A.FvOut);
  PackRequest Q;
  if (A.BaseOption->count() > 0) {
    Q.Base =
        ParseNumber32(A.Base, "--base", "a 32-bit address such as 0xFFF00058 (decimal or 0x-hex)");
  }
  Q.TeOut = A.TeOut;
  Q.FfsOut = A.FfsOut;
  Q.FvOut = A.FvOut;
  if (Q.TeOut.empty() && Q.FfsOut.empty() && Q.FvOut.empty()) {
    Q.TeOut = Beside(A.Input, ".te");
    Q.FfsOut = Beside(A.Input, ".ffs");
  }
  if (A.Volume && Q.FvOut.empty()) Q.FvOut = Beside(A.Input, ".fv");
  if (A.GuidOption->count() > 0) {
    std::optional<Guid> Given = ParseGuid(A.Guid);
    if (!Given) {
      throw Error(fmt::format("--guid {}: expected a GUID such as {}", A.Guid,
                              GuidText(PULSETRAIL_MODULE_GUID)));
    }
    Q.Name = *Given;
  }
  if (A.DepexOption->count() > 0) {
    try {
      Q.Depex = CompileDepex(A.Depex, DepexKind::Pei);
    } catch (const Error &E) {
      throw UsageError(fmt::format("--depex: {}", E.what()));
    }
  }
  return Q;
}

void RunPack(const PackArgs &A) {
  // Every option is checked before the input is read.
  const PackRequest Q = CheckingUsage([&] { return CheckPack(A); });
  const std::optional<uint64_t> &Base = Q.Base;
  const std::string &TeOut = Q.TeOut, &FfsOut = Q.FfsOut, &FvOut = Q.FvOut;
  const Guid &Name = Q.Name;
  PackResult R =
      Pack(ReadFile(A.Input, IMAGE_INPUT), A.Input, Base, A.UiName, !FvOut.empty(), Name, Q.Depex);
  const std::string DepexShown = DepexText(DecodeDepex(Q.Depex, DepexKind::Pei));

  const TeImage &Te = R.Te;
  PackOutputs Outputs(A.Input, A.BreakLinks);
  Outputs.Add("the TE image", TeOut, Te.Bytes);
  Outputs.Add("the FFS file", FfsOut, R.Ffs);
  Outputs.Add("the volume", FvOut, R.Fv);
  Outputs.Commit();
  // With a file on standard output, what was written is said on stderr.
  std::FILE *To = Outputs.WritesStandardOutput() ? stderr : stdout;
  for (const std::string &W : R.Warnings) {
    fmt::print(stderr, "pulsetrail pack: warning: {}: {}\n", PathText(A.Input), W);
  }
  uint32_t HeadersSize = TE_HEADER_SIZE + uint32_t(Te.Sections.size()) * SECTION_HEADER_SIZE;

  if (A.Json) {
    Json J;
    J["path"] = A.Input;
    J["te_header_address"] = Address{R.HeaderAddress};
    J["image_base"] = Address{Te.Header.ImageBase};
    J["linked_image_base"] = Address{R.OldImageBase};
    J["entry_rva"] = Offset{Te.Header.AddressOfEntryPoint};
    J["entry_address"] = Address{Te.Header.ImageBase + Te.Header.AddressOfEntryPoint};
    J["section_alignment"] = R.Pe.SectionAlignment;
    J["te"] = {{"path", TeOut}, {"size", Te.Bytes.size()}, {"headers_size", HeadersSize}};
    Json Sections = Json::array();
    for (const SectionHeader &S : Te.Sections) {
      Sections.push_back({{"name", S.Name},
                          {"rva", Offset{S.VirtualAddress}},
                          {"size", S.VirtualSize},
                          {"file_size", S.SizeOfRawData},
                          {"flags", SectionFlagsText(S.Characteristics)}});
    }
    J["te"]["sections"] = Sections;
    J["ffs"] = {{"path", FfsOut},
                {"size", R.Ffs.size()},
                {"name", GuidText(Name)},
                {"address", Address{R.FfsAddress}},
                {"te_offset", Offset{R.TeOffsetInFfs}},
                {"data_alignment", R.FfsDataAlignment},
                {"ui_name", A.UiName},
                {"depex", DepexShown}};
    if (!FvOut.empty()) {
      J["fv"] = {{"path", FvOut},
                 {"size", R.Fv.size()},
                 {"address", Address{R.FvAddress}},
                 {"ffs_offset", Offset{R.FfsOffsetInFv}}};
    }
    J["warnings"] = R.Warnings;
    fmt::print(To, "{}", JsonDocument(J));
    return;
  }
  fmt::print(
      To,
      "pulsetrail pack: {} -> TE header at 0x{:08X}, image base 0x{:08X} (linked at 0x{:X}), entry "
      "0x{:08X}\n",
      A.Input, R.HeaderAddress, Te.Header.ImageBase, R.OldImageBase,
      Te.Header.ImageBase + Te.Header.AddressOfEntryPoint);
  fmt::print(To, "  TE image: {} bytes{}\n", Te.Bytes.size(), TeOut.empty() ? "" : " -> " + TeOut);
  fmt::print(To, "    {:<10} {:>6} bytes\n", "headers", HeadersSize);
  for (const SectionHeader &S : Te.Sections) {
    fmt::print(To, "    {:<10} {:>6} bytes  (RVA 0x{:04X}, {} used; {})\n", S.Name, S.SizeOfRawData,
               S.VirtualAddress, S.VirtualSize, SectionFlagsText(S.Characteristics));
  }
  fmt::print(To,
             "  FFS file: {} bytes, PEIM {} \"{}\", starts at 0x{:08X} (TE header at +0x{:X}, data "
             "aligned to {}){}\n",
             R.Ffs.size(), GuidText(Name), A.UiName, R.FfsAddress, R.TeOffsetInFfs,
             R.FfsDataAlignment, FfsOut.empty() ? "" : " -> " + FfsOut);
  fmt::print(To, "    depex: {}\n", DepexShown);
  if (!FvOut.empty()) {
    fmt::print(To, "  volume:   {} bytes, starts at 0x{:08X} (file at +0x{:X}) -> {}\n",
               R.Fv.size(), R.FvAddress, R.FfsOffsetInFv, FvOut);
  }
}
}  // namespace

void RegisterPackCommand(CLI::App &App) {
  auto Args = std::make_shared<PackArgs>();
  CLI::App *C = App.add_subcommand("pack",
                                   "Turn the module's PE32 into a TE image rebased to run in "
                                   "place, an FFS file and optionally a volume");
  C->add_option("PE32", Args->Input,
                "The PE32 image from the linker (.efi), its link map beside it")
      ->required();
  Args->BaseOption = C->add_option("--base", Args->Base,
                                   fmt::format("Flash address of the TE header when the image runs "
                                               "in place (default: where a volume "
                                               "at 0x{:X} puts it)",
                                               DEFAULT_VOLUME_ADDRESS))
                         ->type_name("ADDRESS");
  Args->TeOption = C->add_option("--te", Args->TeOut,
                                 "Write the TE image to FILE (default: beside the input, .te)")
                       ->type_name("FILE");
  Args->FfsOption = C->add_option("--ffs", Args->FfsOut,
                                  "Write the FFS file to FILE (default: beside the input, .ffs)")
                        ->type_name("FILE");
  Args->FvOption = C->add_option("--fv-out", Args->FvOut,
                                 "Also write a minimal firmware volume holding the file, to FILE")
                       ->type_name("FILE");
  C->add_flag("--fv-beside", Args->Volume,
              "Also write the firmware volume, beside the input (.fv)");
  C->add_option("--name", Args->UiName,
                fmt::format("User-interface name of the file (default: {})", DEFAULT_UI_NAME))
      ->type_name("NAME");
  Args->GuidOption = C->add_option("--guid", Args->Guid,
                                   fmt::format("Name GUID of the file (default: {})",
                                               GuidText(PULSETRAIL_MODULE_GUID)))
                         ->type_name("GUID");
  Args->DepexOption =
      C->add_option(
           "--depex", Args->Depex,
           "Dependency expression of the PEIM, e.g. 'EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI "
           "AND NOT GUID': AND, OR, NOT, TRUE, FALSE and parentheses over PPI GUIDs or "
           "names (default: TRUE)")
          ->type_name("EXPR");
  C->add_flag("--json", Args->Json, "Print what was written as JSON");
  AddBreakLinksFlag(C, Args->BreakLinks);
  C->callback([Args] { RunPack(*Args); });
}

}  // namespace pulsetrail
