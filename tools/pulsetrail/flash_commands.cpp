// `pulsetrail insert|replace|remove|extract IMAGE ... -o OUT`: a PEIM put
// into a board's flash image (or volume) rebased for the place it lands, a
// file taken out or removed. The output is written whole or not at all; the
// input is never written unless -o names it.
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/common/json_document.h"
#include "tools/common/number.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"
#include "tools/image/ffs.h"
#include "tools/image/flash_edit.h"
#include "tools/image/known_guids.h"
#include "tools/image/map_file.h"
#include "tools/image/peim_input.h"
#include "tools/pulsetrail/commands.h"
#include "tools/pulsetrail/flash_options.h"

namespace pulsetrail {

namespace {
struct EditArgs {
  std::string Image, Second, Out;
  CLI::Option *OutOption = nullptr;
  FlashOptions Flash;
  std::string Guid, UiName;
  CLI::Option *GuidOption = nullptr, *NameOption = nullptr;
  bool Move = false, Json = false, BreakLinks = false;
  // extract
  std::string Section, Rebase;
  CLI::Option *SectionOption = nullptr, *RebaseOption = nullptr;
  bool Te = false;
};

void AddCommon(CLI::App *C, EditArgs &A, const char *SecondName, const char *SecondHelp) {
  C->add_option("IMAGE", A.Image, "The flash image or volume to read")->required();
  C->add_option(SecondName, A.Second, SecondHelp)->required();
  A.OutOption =
      C->add_option("-o,--output", A.Out, "Write the result here (written whole, or not at all)")
          ->required()
          ->type_name("OUT");
  A.Flash.AddVolume(C);
  A.Flash.AddFlashBase(C);
  C->add_flag("--json", A.Json, "Print what was done as JSON");
  AddBreakLinksFlag(C, A.BreakLinks);
}

// Needs GuidOption and NameOption set, so it is for commands made by AddPeimCommand. Name and Ui
// stay empty unless their option was given, which leaves the defaults to ReadPeimInput. The test
// is on count() and not on the text, so an empty --guid goes to ParseGuid instead of passing for
// an absent one.
PeimInput ReadInput(const EditArgs &A) {
  std::optional<Guid> Name;
  std::optional<std::string> Ui;
  if (A.GuidOption->count() > 0) {
    Name = ParseGuid(A.Guid);
    if (!Name)
      throw UsageError(fmt::format(
          "--guid {}: expected a GUID such as D9A5089A-0BB1-4F62-B976-971512537938", A.Guid));
  }
  if (A.NameOption->count() > 0) {
    RequireValue(A.NameOption, A.UiName, "a user-interface name");
    Ui = A.UiName;
  }
  return ReadPeimInput(ReadFile(A.Second, IMAGE_INPUT), A.Second, Name, Ui);
}

// Writes the new image and, beside it under its name, the PEIM's map (so
// that `emulate --image OUT` names the module's symbols), both or neither.
// The image read may be the output: only -o naming it replaces it. The PEIM
// is never replaced.
bool WriteOutputs(const EditArgs &A, const std::vector<uint8_t> &Image, bool WithMap) {
  OutputSet Outputs;
  Outputs.BreakLinks(A.BreakLinks);
  Outputs.AddInput("the PEIM", A.Second);
  Outputs.Add("-o", A.Out, Image);
  if (WithMap && A.Out != STANDARD_STREAM && A.Second != STANDARD_STREAM) {
    std::string From = MapPathFor(A.Second), To = MapPathFor(A.Out);
    std::error_code Ec;
    if (From != To && std::filesystem::is_regular_file(From, Ec)) {
      Outputs.AddInput("the PEIM's map", From);
      Outputs.Add("the map beside the output", To, ReadFile(From, MAP_INPUT));
    }
  }
  Outputs.Commit();
  return Outputs.WritesStandardOutput();
}

std::string VolumeText(const EditResult &R) {
  return R.Nested ? R.VolumeLabel : fmt::format("volume {}", R.Volume);
}

// What was done, and the warnings of an edit that went ahead (on stderr; the
// exit status stays 0: the output was written as asked). The report goes to
// stderr too when the image went to standard output.
void Report(const char *Verb, const EditArgs &A, const FlashImage &I, const EditResult &R,
            bool HasFile, bool Streamed) {
  std::FILE *To = Streamed ? stderr : stdout;
  for (const std::string &W : R.Warnings)
    fmt::print(stderr, "pulsetrail {}: warning: {}\n", Verb, W);
  if (A.Json) {
    Json J{{"command", Verb},
           {"path", A.Image},
           {"output", A.Out},
           {"volume_index", R.Volume},
           {"volume_offset", Offset{R.VolumeOffset}},
           {"volume_address", Address{I.Address(R.VolumeOffset)}}};
    if (R.Nested) J["nested_volume"] = R.VolumeLabel;
    J[HasFile ? "peim" : "selector"] = A.Second;
    J["file_offset"] = Offset{R.FileOffset};
    J["file_address"] = Address{I.Address(R.FileOffset)};
    J["file_size"] = Count{R.FileSize};
    if (HasFile) {
      J["te_header_address"] = Address{R.TeHeaderAddress};
      J["entry_address"] = Address{R.EntryAddress};
      J["pad_bytes"] = Count{R.PadBytes};
      J["moved"] = R.Moved;
    }
    if (R.GrownBy != 0) {
      J["grown"] = {{"by", Count{R.GrownBy}},
                    {"files_moved", Count{R.FilesMoved}},
                    {"moved_by", Count{R.MovedBy}}};
    }
    J["changed"] = {{"offset", Offset{R.ChangedStart}},
                    {"length", Count{R.ChangedEnd - R.ChangedStart}}};
    J["warnings"] = R.Warnings;
    fmt::print(To, "{}", JsonDocument(J));
    return;
  }
  if (HasFile) {
    fmt::print(To,
               "pulsetrail {}: {} -> {}: 0x{:X}-byte file at offset 0x{:X} of {} (address "
               "0x{:08X}){}\n",
               Verb, PathText(A.Second), PathText(A.Out), R.FileSize, R.FileOffset, VolumeText(R),
               I.Address(R.FileOffset), R.Moved ? ", moved from where the old one was" : "");
    fmt::print(To, "  TE header at 0x{:08X} (rebased there), entry 0x{:08X}", R.TeHeaderAddress,
               R.EntryAddress);
    if (R.PadBytes != 0)
      fmt::print(To, ", a 0x{:X}-byte pad file in front for the alignment", R.PadBytes);
    fmt::print(To, "\n");
    if (R.GrownBy != 0) {
      fmt::print(To,
                 "  the nested volume grew by 0x{:X} bytes to take it, the file holding it too; ",
                 R.GrownBy);
      if (R.FilesMoved != 0) {
        fmt::print(To, "{} file{} after that moved 0x{:X} bytes up\n", R.FilesMoved,
                   R.FilesMoved == 1 ? "" : "s", R.MovedBy);
      } else {
        fmt::print(To, "the free space after it gave the room\n");
      }
    }
  } else {
    fmt::print(To,
               "pulsetrail {}: {} -> {}: the 0x{:X}-byte file at offset 0x{:X} of {} is free space "
               "now\n",
               Verb, PathText(A.Second), PathText(A.Out), R.FileSize, R.FileOffset, VolumeText(R));
  }
  if (R.ChangedEnd > R.ChangedStart) {
    fmt::print(To, "  bytes 0x{:X}-0x{:X} written; every other byte as it was\n", R.ChangedStart,
               R.ChangedEnd - 1);
  }
}

// Tries the text as a type name first, matched exactly and with its case, then as a number up to
// 0xFF, so "0x12" gives 18. The counter is wider than a byte because a uint8_t would wrap from 255
// to 0 and never end the loop.
uint8_t ParseSectionType(const std::string &Text) {
  for (unsigned T = 1; T < 0x100; ++T) {
    if (SectionTypeName(uint8_t(T)) == Text) return uint8_t(T);
  }
  uint64_t V = ParseNumber(Text, "--section", 0xFF,
                           "a section type name (TE, PE32, RAW, USER_INTERFACE, ...) or number");
  return uint8_t(V);
}

void RunExtract(const EditArgs &A) {
  ExtractPart Part = ExtractPart::File;
  uint8_t Type = 0;
  std::optional<uint64_t> Rebase;
  CheckingUsage([&] {
    RequireValue(A.OutOption, A.Out);
    if (A.SectionOption->count() > 0) {
      Part = ExtractPart::Section;
      Type = ParseSectionType(A.Section);
    }
    if (A.Te || A.RebaseOption->count() > 0) {
      if (Part == ExtractPart::Section)
        throw Error("--section and --te/--rebase: give one of them");
      Part = ExtractPart::Te;
    }
    if (A.RebaseOption->count() > 0) {
      Rebase = ParseNumber32(A.Rebase, "--rebase",
                             "a 32-bit address for the TE header (decimal or 0x-hex)");
    }
  });
  VolumeChoice Choice = A.Flash.Choice();
  FlashImage I = A.Flash.Read(A.Image);
  std::vector<uint8_t> Bytes = ExtractFromImage(I, A.Second, Part, Type, Rebase, Choice);
  OutputSet Outputs;
  Outputs.BreakLinks(A.BreakLinks);
  Outputs.AddInput("the image", A.Image);
  Outputs.Add("-o", A.Out, Bytes);
  // pulsetrail's module taken out keeps its link map beside it (the one
  // beside the image, where insert wrote it), so that emulate names its
  // symbols; its RVAs hold at any base.
  std::string MapFrom = MapPathFor(A.Image), MapTo = MapPathFor(A.Out);
  std::error_code Ec;
  bool WithMap = Part != ExtractPart::Section && A.Out != STANDARD_STREAM &&
                 A.Image != STANDARD_STREAM &&
                 FindOneFile(I, A.Second, Choice).File->Name == PULSETRAIL_MODULE_GUID &&
                 MapFrom != MapTo && std::filesystem::is_regular_file(MapFrom, Ec);
  if (WithMap) {
    Outputs.AddInput("the image's map", MapFrom);
    Outputs.Add("the map beside the output", MapTo, ReadFile(MapFrom, MAP_INPUT));
  }
  Outputs.Commit();
  // With the bytes on standard output, the report goes to stderr.
  std::FILE *To = Outputs.WritesStandardOutput() ? stderr : stdout;
  const char *What = Part == ExtractPart::File      ? "file"
                     : Part == ExtractPart::Section ? "section body"
                                                    : "TE image";
  if (A.Json) {
    Json J{{"command", "extract"}, {"path", A.Image}, {"selector", A.Second},
           {"output", A.Out},      {"part", What},    {"size", Count{Bytes.size()}}};
    if (WithMap) J["map"] = MapTo;
    fmt::print(To, "{}", JsonDocument(J));
  } else {
    fmt::print(To, "pulsetrail extract: {} {} of {} -> {} (0x{:X} bytes){}{}\n", PathText(A.Second),
               What, PathText(A.Image), PathText(A.Out), Bytes.size(),
               Rebase ? fmt::format(", rebased for a TE header at 0x{:08X}", *Rebase) : "",
               WithMap ? fmt::format(", its map beside it as {}", PathText(MapTo)) : "");
  }
}

// Sets the two handles that ReadInput dereferences without a null test, so a command that calls
// ReadInput has to be made here. The caller adds its own flags and the callback to the returned
// command.
CLI::App *AddPeimCommand(CLI::App &App, const char *Name, const char *Help,
                         std::shared_ptr<EditArgs> A) {
  CLI::App *C = App.add_subcommand(Name, Help);
  AddCommon(C, *A, "PEIM", "The PEIM: the linker's PE32, a TE image or an FFS file from pack");
  A->GuidOption = C->add_option("--guid", A->Guid,
                                "Name GUID of the file (default: the FFS file's, or pulsetrail's)")
                      ->type_name("GUID");
  A->NameOption = C->add_option("--name", A->UiName,
                                "User-interface name of the file (default: the FFS file's, or "
                                "PulseTrail)")
                      ->type_name("NAME");
  return C;
}
}  // namespace

void RegisterFlashCommands(CLI::App &App) {
  {
    auto A = std::make_shared<EditArgs>();
    CLI::App *C = AddPeimCommand(
        App, "insert",
        "Put a PEIM into a flash image or volume: into the PEI core's volume (else the first "
        "holding PEIMs, or the one --volume chooses), rebased for the address it lands at",
        A);
    C->callback([A] {
      RequireValue(A->OutOption, A->Out);
      VolumeChoice Choice = A->Flash.Choice();
      PeimInput In = ReadInput(*A);
      FlashImage I = A->Flash.Read(A->Image);
      EditResult R = InsertPeim(I, In, Choice);
      Report("insert", *A, I, R, true, WriteOutputs(*A, R.Image, true));
    });
  }
  {
    auto A = std::make_shared<EditArgs>();
    CLI::App *C = AddPeimCommand(
        App, "replace",
        "Put a PEIM where the file of the same name GUID is, rebased for that place", A);
    C->add_flag("--move", A->Move,
                "When it does not fit there, take free space elsewhere in the volume");
    C->callback([A] {
      RequireValue(A->OutOption, A->Out);
      VolumeChoice Choice = A->Flash.Choice();
      PeimInput In = ReadInput(*A);
      FlashImage I = A->Flash.Read(A->Image);
      EditResult R = ReplacePeim(I, In, Choice, A->Move);
      Report("replace", *A, I, R, true, WriteOutputs(*A, R.Image, true));
    });
  }
  {
    auto A = std::make_shared<EditArgs>();
    CLI::App *C =
        App.add_subcommand("remove", "Turn a file of a flash image or volume into free space");
    AddCommon(C, *A, "FILE", "The file: its name GUID or user-interface name");
    C->callback([A] {
      RequireValue(A->OutOption, A->Out);
      VolumeChoice Choice = A->Flash.Choice();
      FlashImage I = A->Flash.Read(A->Image);
      EditResult R = RemoveFile(I, A->Second, Choice);
      OutputSet Outputs;
      Outputs.BreakLinks(A->BreakLinks);
      Outputs.Add("-o", A->Out, R.Image);
      Outputs.Commit();
      Report("remove", *A, I, R, false, Outputs.WritesStandardOutput());
    });
  }
  {
    auto A = std::make_shared<EditArgs>();
    CLI::App *C = App.add_subcommand(
        "extract", "Write a file of a flash image or volume, a section body or its TE image");
    AddCommon(C, *A, "FILE", "The file: its name GUID or user-interface name");
    A->SectionOption =
        C->add_option("--section", A->Section, "Write the body of its first section of this type")
            ->type_name("TYPE");
    C->add_flag("--te", A->Te, "Write its TE image as it sits");
    A->RebaseOption =
        C->add_option("--rebase", A->Rebase, "Write its TE image rebased for a TE header at ADDR")
            ->type_name("ADDR");
    C->callback([A] { RunExtract(*A); });
  }
}

}  // namespace pulsetrail
