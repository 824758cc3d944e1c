// `pulsetrail flash create OUT --size SIZE VOLUME@OFFSET...`: a flash image
// of volumes at their offsets, erased elsewhere, with a flash descriptor
// when a layout is given.
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/json_document.h"
#include "tools/common/number.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"
#include "tools/image/flash.h"
#include "tools/image/flash_build.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

namespace {

struct FlashArgs {
  std::string Out, Size, Descriptor;
  std::vector<std::string> Volumes;
  CLI::Option *DescriptorOption = nullptr;
  bool Json = false;
};

struct Placement {
  std::string Path;
  uint64_t Offset = 0;
};

struct FlashRequest {
  uint64_t Size = 0;
  std::vector<Placement> Volumes;
  std::optional<std::vector<FlashLayoutRegion>> Layout;
};

FlashRequest CheckFlash(const FlashArgs &A) {
  RequireValue(A.DescriptorOption, A.Descriptor, "a layout such as bios=0x800000-0xFFFFFF");
  FlashRequest Q;
  Q.Size = ParseSize(A.Size, "--size", MAX_FLASH_IMAGE_SIZE);
  for (const std::string &V : A.Volumes) {
    const size_t At = V.rfind('@');
    if (At == std::string::npos || At == 0) {
      throw Error(fmt::format("{}: expected VOLUME@OFFSET, e.g. pei.fv@0xF00000", V));
    }
    Q.Volumes.push_back(
        {V.substr(0, At), ParseNumber(V.substr(At + 1), V, Q.Size, "an offset in the image")});
  }
  if (A.DescriptorOption->count() > 0) Q.Layout = ParseFlashLayout(A.Descriptor);
  return Q;
}

void RunFlashCreate(const FlashArgs &A) {
  const FlashRequest Q = CheckingUsage([&] { return CheckFlash(A); });
  OutputSet Outputs;
  std::vector<FlashPart> Parts;
  for (const Placement &P : Q.Volumes) {
    Outputs.AddInput("the volume " + P.Path, P.Path);
    Parts.push_back({P.Path, ReadFile(P.Path, IMAGE_INPUT), P.Offset});
  }
  std::vector<uint8_t> Image = BuildFlashImage(Q.Size, Parts, Q.Layout);
  const FlashImage Read = ReadFlashImage(Image, A.Out);
  Outputs.Add("OUT", A.Out, Image);
  Outputs.Commit();
  if (A.Json) {
    Json J;
    J["command"] = "flash create";
    J["path"] = A.Out;
    J["size"] = Image.size();
    J["mapped_at"] = Address{Read.Base};
    Json Regions = Json::array();
    if (Q.Layout) {
      for (const FlashLayoutRegion &R : *Q.Layout)
        Regions.push_back({{"name", R.Name}, {"offset", Offset{R.Base}}, {"size", R.End - R.Base}});
    }
    J["regions"] = Regions;
    Json Volumes = Json::array();
    for (const FlashPart &P : Parts) {
      Volumes.push_back({{"path", P.Source},
                         {"offset", Offset{P.Offset}},
                         {"volume_address", Address{Read.Address(P.Offset)}},
                         {"size", P.Bytes.size()}});
    }
    J["volumes"] = Volumes;
    fmt::print("{}", JsonDocument(J));
    return;
  }
  fmt::print("pulsetrail flash create: {}: 0x{:X} bytes, mapped at 0x{:08X} (ending at 4 GiB){}\n",
             PathText(A.Out), Image.size(), Read.Base, Q.Layout ? ", with a flash descriptor" : "");
  if (Q.Layout) {
    for (const FlashLayoutRegion &R : *Q.Layout)
      fmt::print("  region {:<13} 0x{:07X}-0x{:07X}\n", R.Name, R.Base, R.End - 1);
  }
  for (const FlashPart &P : Parts) {
    fmt::print("  volume at 0x{:07X} (address 0x{:08X}), 0x{:X} bytes  ({})\n", P.Offset,
               Read.Address(P.Offset), P.Bytes.size(), PathText(P.Source));
  }
}

}  // namespace

void RegisterFlashCreateCommand(CLI::App &App) {
  CLI::App *Flash = App.add_subcommand("flash", "Build a flash image (flash create)");
  Flash->callback([Flash] {
    if (Flash->get_subcommands().empty())
      throw UsageError(
          "flash: give the command: flash create (see pulsetrail flash create --help)");
  });
  auto A = std::make_shared<FlashArgs>();
  CLI::App *C = Flash->add_subcommand(
      "create",
      "Build a flash image of volumes at their offsets, erased elsewhere, optionally with a "
      "flash descriptor");
  C->add_option("OUT", A->Out, "The flash image to write (written whole, or not at all)")
      ->required();
  C->add_option("VOLUME@OFFSET", A->Volumes,
                "A volume (from volume create) and its offset in the image, e.g. pei.fv@0xF00000")
      ->required();
  C->add_option("--size", A->Size, "The image's size: a whole number of 4 KiB (16M, 0x1000000)")
      ->required()
      ->type_name("SIZE");
  A->DescriptorOption =
      C->add_option("--descriptor", A->Descriptor,
                    "Write a flash descriptor whose regions the layout names: "
                    "REGION=FIRST-LAST,... with REGION one of descriptor, bios, me, gbe, pdr "
                    "(e.g. bios=0x800000-0xFFFFFF,me=0x1000-0x7FFFFF)")
          ->type_name("LAYOUT");
  C->add_flag("--json", A->Json, "Print what was written as JSON");
  C->callback([A] { RunFlashCreate(*A); });
}

}  // namespace pulsetrail
