// `pulsetrail volume create OUT --size SIZE FILE...`: a firmware volume of
// FFS files and modules packed on the way, each image rebased for where it
// lands, the volume-top file at the top.
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/common/json_document.h"
#include "tools/common/number.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"
#include "tools/image/volume_build.h"
#include "tools/pulsetrail/commands.h"

namespace pulsetrail {

namespace {

struct VolumeArgs {
  std::string Out;
  std::vector<std::string> Files;
  std::string Size, Polarity = "1", BlockSize, Base, Name, Top;
  CLI::Option *PolarityOption = nullptr, *BlockSizeOption = nullptr, *BaseOption = nullptr,
              *NameOption = nullptr, *TopOption = nullptr;
  bool Ffs3 = false, Json = false;
};

struct FileRequest {
  std::string Path;
  VolumeFileSettings Settings;
};

struct VolumeRequest {
  VolumeShape Shape;
  std::vector<FileRequest> Files;
  std::optional<std::string> Top;
};

// FILE[,guid=GUID][,name=NAME][,depex=EXPR][,type=PEIM|PEI_CORE|DRIVER][,pe32][,lzma]
FileRequest ParseFileArgument(const std::string &Argument) {
  std::vector<std::string> Parts = SplitCommas(Argument);
  FileRequest R;
  R.Path = Parts.at(0);
  if (R.Path.empty()) throw Error(fmt::format("{}: the file name is empty", Argument));
  for (size_t I = 1; I < Parts.size(); ++I) {
    const std::string &P = Parts[I];
    const size_t Eq = P.find('=');
    const std::string Key = P.substr(0, Eq),
                      Value = Eq == std::string::npos ? "" : P.substr(Eq + 1);
    auto Need = [&] {
      if (Eq == std::string::npos || Value.empty())
        throw Error(fmt::format("{}: {} needs a value ({}=...)", Argument, Key, Key));
    };
    if (Key == "guid") {
      Need();
      R.Settings.Name = ParseGuid(Value);
      if (!R.Settings.Name) {
        throw Error(
            fmt::format("{}: guid={}: expected a GUID such as 4E8C1A01-5B2D-4C3E-8F10-0A1B2C3D4E01",
                        Argument, Value));
      }
    } else if (Key == "name") {
      Need();
      R.Settings.UiName = Value;
    } else if (Key == "depex") {
      Need();
      try {
        R.Settings.Depex = CompileDepex(Value, DepexKind::Pei);
      } catch (const Error &E) {
        throw Error(fmt::format("{}: {}", Argument, E.what()));
      }
    } else if (Key == "type") {
      Need();
      if (Value == "PEIM") {
        R.Settings.Type = FV_FILETYPE_PEIM;
      } else if (Value == "PEI_CORE") {
        R.Settings.Type = FV_FILETYPE_PEI_CORE;
      } else if (Value == "DRIVER") {
        R.Settings.Type = FV_FILETYPE_DRIVER;
      } else {
        throw Error(fmt::format("{}: type={}: expected PEIM, PEI_CORE or DRIVER", Argument, Value));
      }
    } else if (Key == "pe32" && Eq == std::string::npos) {
      R.Settings.KeepPe32 = true;
    } else if (Key == "lzma" && Eq == std::string::npos) {
      R.Settings.Lzma = true;
    } else {
      throw Error(
          fmt::format("{}: \"{}\": expected guid=GUID, name=NAME, depex=EXPR, "
                      "type=PEIM|PEI_CORE|DRIVER, pe32 or "
                      "lzma after the file name",
                      Argument, P));
    }
  }
  return R;
}

VolumeRequest CheckVolume(const VolumeArgs &A) {
  RequireValue(A.TopOption, A.Top);
  VolumeRequest Q;
  Q.Shape.Size = ParseSize(A.Size, "--size", MAX_BUILT_VOLUME_SIZE);
  if (Q.Shape.Size == 0) throw Error("--size 0: a volume needs room for its header");
  if (A.Polarity != "0" && A.Polarity != "1")
    throw Error(fmt::format("--erase-polarity {}: expected 0 or 1", A.Polarity));
  Q.Shape.ErasePolarity = A.Polarity == "1";
  if (A.BlockSizeOption->count() > 0)
    Q.Shape.BlockSize = uint32_t(ParseSize(A.BlockSize, "--block-size", 0x10000000));
  Q.Shape.Ffs3 = A.Ffs3;
  if (A.BaseOption->count() > 0) {
    Q.Shape.Address =
        ParseNumber32(A.Base, "--base", "a 32-bit address such as 0xFFF00000 (decimal or 0x-hex)");
  } else {
    // Where a volume sits when it is the last in flash: ending at 4 GiB.
    if (Q.Shape.Size > 0x100000000ull) throw Error("--size: larger than the 4 GiB address space");
    Q.Shape.Address = 0x100000000ull - Q.Shape.Size;
  }
  if (Q.Shape.Address + Q.Shape.Size > 0x100000000ull) {
    throw Error(fmt::format(
        "--base 0x{:X}: a volume of 0x{:X} bytes there reaches past 4 GiB; the highest base that "
        "fits is 0x{:X}",
        Q.Shape.Address, Q.Shape.Size, 0x100000000ull - Q.Shape.Size));
  }
  if (A.NameOption->count() > 0) {
    Q.Shape.Name = ParseGuid(A.Name);
    if (!Q.Shape.Name) throw Error(fmt::format("--name {}: expected a GUID", A.Name));
  }
  // The builder checks the block size against the size.
  VolumeBuilder Check(Q.Shape);
  for (const std::string &F : A.Files) Q.Files.push_back(ParseFileArgument(F));
  if (A.TopOption->count() > 0) Q.Top = A.Top;
  return Q;
}

void Report(const VolumeArgs &A, const VolumeRequest &Q, const BuiltVolume &V) {
  if (A.Json) {
    Json J;
    J["command"] = "volume create";
    J["path"] = A.Out;
    J["size"] = V.Bytes.size();
    J["volume_address"] = Address{Q.Shape.Address};
    J["file_system"] = Q.Shape.Ffs3 ? "FFS3" : "FFS2";
    J["erase_polarity"] = Q.Shape.ErasePolarity ? 1 : 0;
    J["block_size"] = Q.Shape.BlockSize;
    if (Q.Shape.Name) J["name"] = GuidText(*Q.Shape.Name);
    Json Files = Json::array();
    for (const PlacedVolumeFile &F : V.Files) {
      Json Fj{{"path", F.Source},
              {"guid", GuidText(F.Name)},
              {"type", FileTypeName(F.Type)},
              {"ui_name", F.UiName},
              {"offset", Offset{F.Offset}},
              {"file_address", Address{Q.Shape.Address + F.Offset}},
              {"size", F.Size},
              {"pad_bytes", F.PadBytes}};
      if (!F.Depex.empty()) Fj["depex"] = F.Depex;
      if (F.TeHeaderAddress) {
        Fj["te_header_address"] = Address{*F.TeHeaderAddress};
        Fj["entry_address"] = Address{*F.EntryAddress};
      }
      Files.push_back(Fj);
    }
    J["files"] = Files;
    J["free_bytes"] = V.FreeBytes;
    fmt::print("{}", JsonDocument(J));
    return;
  }
  fmt::print(
      "pulsetrail volume create: {}: 0x{:X}-byte {} volume at 0x{:08X}, erase polarity {}, "
      "{} file{}, 0x{:X} bytes free\n",
      PathText(A.Out), V.Bytes.size(), Q.Shape.Ffs3 ? "FFS3" : "FFS2", Q.Shape.Address,
      Q.Shape.ErasePolarity ? 1 : 0, V.Files.size(), V.Files.size() == 1 ? "" : "s", V.FreeBytes);
  for (const PlacedVolumeFile &F : V.Files) {
    fmt::print("  0x{:06X} {:<9} {} {:<12} 0x{:X} bytes", F.Offset, FileTypeName(F.Type),
               GuidText(F.Name), F.UiName.empty() ? "-" : F.UiName, F.Size);
    if (F.TeHeaderAddress) fmt::print(", TE header at 0x{:08X}", *F.TeHeaderAddress);
    if (!F.Depex.empty()) fmt::print(", depex {}", F.Depex);
    fmt::print("  ({})\n", PathText(F.Source));
  }
}

void RunVolumeCreate(const VolumeArgs &A) {
  const VolumeRequest Q = CheckingUsage([&] { return CheckVolume(A); });
  OutputSet Outputs;
  std::vector<VolumeFileInput> Inputs;
  for (const FileRequest &F : Q.Files) {
    Outputs.AddInput("the input " + F.Path, F.Path);
    Inputs.push_back(ReadVolumeFileInput(ReadFile(F.Path, IMAGE_INPUT), F.Path, F.Settings));
  }
  std::optional<std::vector<uint8_t>> Top;
  if (Q.Top) {
    Outputs.AddInput("--top", *Q.Top);
    Top = ReadFile(*Q.Top, IMAGE_INPUT);
  }
  BuiltVolume V = BuildVolume(Q.Shape, Inputs, Top, Q.Top.value_or(""));
  Outputs.Add("OUT", A.Out, V.Bytes);
  Outputs.Commit();
  Report(A, Q, V);
}

}  // namespace

void RegisterVolumeCommand(CLI::App &App) {
  CLI::App *Volume = App.add_subcommand("volume", "Build a firmware volume (volume create)");
  Volume->callback([Volume] {
    if (Volume->get_subcommands().empty())
      throw UsageError(
          "volume: give the command: volume create (see pulsetrail volume create --help)");
  });
  auto A = std::make_shared<VolumeArgs>();
  CLI::App *C = Volume->add_subcommand(
      "create",
      "Build a firmware volume of FFS files and modules packed on the way, each image rebased "
      "for where it lands, the volume-top file at the top");
  C->add_option("OUT", A->Out, "The volume to write (written whole, or not at all)")->required();
  C->add_option("FILE", A->Files,
                "An FFS file (from pack), a PE32 or TE image packed as a PEIM on the way, or a "
                "volume to nest; settings may follow: "
                "FILE,guid=GUID,name=NAME,depex=EXPR,type=PEIM|PEI_CORE|DRIVER,pe32,lzma");
  C->add_option("--size", A->Size, "The volume's length: a whole number of blocks (1M, 0x40000)")
      ->required()
      ->type_name("SIZE");
  C->add_flag("--ffs3", A->Ffs3, "Make an FFS3 volume (default: FFS2)");
  A->PolarityOption = C->add_option("--erase-polarity", A->Polarity,
                                    "What erased flash reads as: 1 (0xFF, the default) or 0 (0x00)")
                          ->type_name("0|1");
  A->BlockSizeOption =
      C->add_option("--block-size", A->BlockSize, "The block map's block size (default: 4K)")
          ->type_name("N");
  A->BaseOption = C->add_option("--base", A->Base,
                                "Address of the volume's first byte, for which images are rebased "
                                "(default: the volume ends at 4 GiB)")
                      ->type_name("ADDRESS");
  A->NameOption = C->add_option("--name", A->Name, "Name of the volume, in an extended header")
                      ->type_name("GUID");
  A->TopOption = C->add_option("--top", A->Top,
                               "The volume-top file at the top: an FFS file of that name, or the "
                               "reset vector's code to wrap in one")
                     ->type_name("FILE");
  C->add_flag("--json", A->Json, "Print what was written as JSON");
  C->callback([A] { RunVolumeCreate(*A); });
}

}  // namespace pulsetrail
