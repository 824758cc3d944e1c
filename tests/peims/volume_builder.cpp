// The test modules' volume builder: packs linked PE32 modules, each with its
// own name GUID, user-interface name and dependency expression, into one
// firmware volume that runs in place at --address. TE modules are rebased to
// where the volume puts them; a module marked pe32 keeps its PE32 image (a
// loader relocates it into memory). Test-only: `pulsetrail pack` packs one
// module.
//   pt_test_volume --out FILE [--address ADDRESS] MODULE...
//   MODULE = PATH,GUID,NAME,DEPEX[,pe32]   DEPEX = TRUE | PUSH:GUID
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/common/guid.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail {
namespace {

struct ModuleEntry {
  std::string Path;
  Guid Name;
  std::string UiName;
  std::vector<uint8_t> Depex;
  bool Pe32 = false;
  std::vector<uint8_t> PeBytes;
  PeImage Pe;
  TeImage Te;
};

std::vector<std::string> Split(const std::string &Text, char By) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t At; (At = Text.find(By, Start)) != std::string::npos; Start = At + 1) {
    Parts.push_back(Text.substr(Start, At - Start));
  }
  Parts.push_back(Text.substr(Start));
  return Parts;
}

Guid GuidArg(const std::string &Text, const std::string &Arg) {
  std::optional<Guid> G = ParseGuid(Text);
  if (!G) throw Error(fmt::format("{}: \"{}\" is not a GUID", Arg, Text));
  return *G;
}

ModuleEntry ParseModuleArg(const std::string &Arg) {
  std::vector<std::string> P = Split(Arg, ',');
  if (P.size() < 4 || P.size() > 5 || (P.size() == 5 && P[4] != "pe32")) {
    throw Error(fmt::format("{}: expected PATH,GUID,NAME,DEPEX[,pe32]", Arg));
  }
  ModuleEntry M;
  M.Path = P[0];
  M.Name = GuidArg(P[1], Arg);
  M.UiName = P[2];
  M.Pe32 = P.size() == 5;
  if (P[3] == "TRUE") {
    M.Depex = {DEPEX_TRUE, DEPEX_END};
  } else if (P[3].rfind("PUSH:", 0) == 0) {
    Guid G = GuidArg(P[3].substr(5), Arg);
    M.Depex = {DEPEX_PUSH};
    M.Depex.insert(M.Depex.end(), G.Bytes.begin(), G.Bytes.end());
    M.Depex.push_back(DEPEX_END);
  } else {
    throw Error(fmt::format("{}: DEPEX \"{}\": expected TRUE or PUSH:GUID", Arg, P[3]));
  }
  M.PeBytes = ReadFile(M.Path);
  M.Pe = ReadPe(M.PeBytes, M.Path);
  if (!M.Pe32) M.Te = BuildTe(M.Pe, M.PeBytes, M.Path);
  return M;
}

uint32_t DataAlignment(const ModuleEntry &M) {
  return FfsAlignmentBytes(FfsAlignmentAttribute(M.Pe.SectionAlignment));
}

// Depex, the image, the name; a TE image placed so that its header keeps the
// section alignment once the file data sits on a multiple of it.
std::vector<uint8_t> BuildFile(const ModuleEntry &M, uint32_t *ImageOffset) {
  std::vector<FfsSectionInput> Sections;
  Sections.push_back({EFI_SECTION_PEI_DEPEX, M.Depex});
  if (M.Pe32) {
    Sections.push_back({EFI_SECTION_PE32, M.PeBytes});
  } else {
    FfsSectionInput TeSection{EFI_SECTION_TE, M.Te.Bytes};
    uint32_t Alignment = M.Pe.SectionAlignment;
    if (Alignment > 4) {
      TeSection.Alignment = Alignment;
      TeSection.AlignmentRemainder = (M.Te.Header.StrippedSize - TE_HEADER_SIZE) % Alignment;
    }
    Sections.push_back(TeSection);
  }
  Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Name(M.UiName)});
  std::vector<uint8_t> File =
      BuildFfsFile(M.Name, FV_FILETYPE_PEIM, DataAlignment(M), Sections, true);
  *ImageOffset =
      uint32_t(SectionDataOffset(File, M.Pe32 ? EFI_SECTION_PE32 : EFI_SECTION_TE, M.Path, true));
  return File;
}

int Main(int Argc, char **Argv) {
  std::string Out;
  uint64_t Address = 0xFFF00000;
  std::vector<ModuleEntry> Modules;
  for (int I = 1; I < Argc; ++I) {
    std::string A = Argv[I];
    if (A == "--out" && I + 1 < Argc) {
      Out = Argv[++I];
    } else if (A == "--address" && I + 1 < Argc) {
      Address = std::stoull(Argv[++I], nullptr, 0);
    } else {
      Modules.push_back(ParseModuleArg(A));
    }
  }
  if (Out.empty() || Modules.empty()) {
    throw Error(
        "usage: pt_test_volume --out FILE [--address ADDRESS] PATH,GUID,NAME,DEPEX[,pe32]...");
  }
  // File sizes do not depend on where the images are rebased to, so the
  // layout of a draft volume is the layout of the final one.
  std::vector<std::vector<uint8_t>> Files;
  std::vector<uint32_t> ImageOffsets(Modules.size());
  for (size_t I = 0; I < Modules.size(); ++I)
    Files.push_back(BuildFile(Modules[I], &ImageOffsets[I]));
  std::vector<uint64_t> Offsets;
  BuildFirmwareVolume(Files, &Offsets);
  for (size_t I = 0; I < Modules.size(); ++I) {
    ModuleEntry &M = Modules[I];
    uint64_t Header = Address + Offsets[I] + ImageOffsets[I];
    if (!M.Pe32) {
      RebaseTe(M.Te, Header, M.Pe.SectionAlignment, M.Path);
      uint32_t Again = 0;
      Files[I] = BuildFile(M, &Again);
      if (Again != ImageOffsets[I])
        throw Error(fmt::format("{}: the file's layout moved on rebasing", M.Path));
    }
    std::printf("%-10s %s  file at 0x%08llX, %s at 0x%08llX\n", M.UiName.c_str(),
                GuidText(M.Name).c_str(), (unsigned long long)(Address + Offsets[I]),
                M.Pe32 ? "PE32" : "TE", (unsigned long long)Header);
  }
  std::vector<uint64_t> Final;
  std::vector<uint8_t> Volume = BuildFirmwareVolume(Files, &Final);
  if (Final != Offsets) throw Error("the volume's layout moved on rebasing");
  WriteFileAtomic(Out, Volume);
  return 0;
}

}  // namespace
}  // namespace pulsetrail

int main(int Argc, char **Argv) {
  try {
    return pulsetrail::Main(Argc, Argv);
  } catch (const pulsetrail::Error &E) {
    std::fprintf(stderr, "pt_test_volume: %s\n", E.what());
    return 1;
  }
}
