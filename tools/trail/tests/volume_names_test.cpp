// Module names taken from firmware volumes and FFS files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/error.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {
namespace {

// This GUID and the next share the fingerprint 12 34 56 78 9C, so one volume can hold an ambiguous
// pair.
constexpr const char *EXAMPLE_GUID = "12345678-9ABC-DEF0-1122-334455667788";
constexpr const char *TWIN_GUID = "12345678-9ABC-DEF0-1122-334455667689";
// Its bytes add up to 0x102, so its fingerprint is 0F 1E 2D 3C 02 and stays apart from the pair
// above.
constexpr const char *RAW_GUID = "0F1E2D3C-0000-0000-0000-00000000006C";

// A null UiName leaves out the user interface section, which makes a file without a name.
std::vector<uint8_t> NamedFile(const char *GuidText, uint8_t Type, const char *UiName,
                               uint32_t Alignment = 0) {
  // The raw section comes first, so the loader has to go past it to find the name.
  std::vector<FfsSectionInput> Sections = {{EFI_SECTION_RAW, std::vector<uint8_t>(40, 0x90)}};
  if (UiName != nullptr) {
    Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Name(UiName)});
  }
  return BuildFfsFile(GuidFromText(GuidText), Type, Alignment, Sections, true);
}

TEST(VolumeNames, EveryNamedFileOfAVolumeButPadFiles) {
  // The 4 KiB alignment of the second file makes the volume put a pad file
  // in front of it.
  std::vector<uint8_t> Volume =
      BuildFirmwareVolume({NamedFile(EXAMPLE_GUID, FV_FILETYPE_PEIM, "PulseTrailPei"),
                           NamedFile(TWIN_GUID, FV_FILETYPE_PEIM, "TwinPei", 4096),
                           NamedFile(RAW_GUID, FV_FILETYPE_RAW, nullptr)},
                          nullptr);
  NameTable Names;
  LoadVolumeNames(Names, Volume, "board.fv");

  // Counts modules, not fingerprints: the three files fall under two keys, and a pad file taken
  // for a module would make the total 4.
  size_t Total = 0;
  for (const auto &[Fingerprint, Modules] : Names.ByFingerprint) {
    Total += Modules.size();
  }
  EXPECT_EQ(Total, 3u);

  const auto &Example = LookupNames(Names, {0x12, 0x34, 0x56, 0x78, 0x9C});
  // Modules with one fingerprint keep the order they have in the volume.
  ASSERT_EQ(Example.size(), 2u);
  EXPECT_TRUE(IsAmbiguous(Example));
  EXPECT_EQ(Example[0].Name, "PulseTrailPei");
  EXPECT_EQ(Example[0].Guid, EXAMPLE_GUID);
  EXPECT_EQ(Example[0].Origin, "board.fv");
  EXPECT_EQ(Example[1].Name, "TwinPei");

  const auto &Raw = LookupNames(Names, GuidTextFingerprint(RAW_GUID));
  ASSERT_EQ(Raw.size(), 1u);
  // A file without a name is still listed, so its fingerprint can be traced to a GUID.
  EXPECT_EQ(Raw[0].Name, UNNAMED_FILE);
}

// The same call takes a single file with no volume round it; the caller does not say which of the
// two it passes.
TEST(VolumeNames, ALoneFfsFile) {
  NameTable Names;
  LoadVolumeNames(Names, NamedFile(EXAMPLE_GUID, FV_FILETYPE_PEIM, "PulseTrailPei"), "module.ffs");
  const auto &Example = LookupNames(Names, {0x12, 0x34, 0x56, 0x78, 0x9C});
  ASSERT_EQ(Example.size(), 1u);
  EXPECT_EQ(Example[0].Name, "PulseTrailPei");
}

TEST(VolumeNames, MalformedInputIsAnErrorNamingTheFile) {
  std::vector<uint8_t> Volume =
      BuildFirmwareVolume({NamedFile(EXAMPLE_GUID, FV_FILETYPE_PEIM, "PulseTrailPei")}, nullptr);
  // The cut volume keeps its whole header and 30 bytes more, less than the 40-byte raw body alone,
  // so the fault lies in the contents and not in the header.
  const struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
  } Cases[] = {
      {"empty", {}},
      {"text", std::vector<uint8_t>(100, 'x')},
      {"volume cut short",
       std::vector<uint8_t>(Volume.begin(), Volume.begin() + FV_HEADER_SIZE + 30)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    NameTable Names;
    try {
      LoadVolumeNames(Names, Case.Bytes, "bad.fv");
      ADD_FAILURE() << "accepted";
    } catch (const Error &E) {
      // The message must begin with the label passed in, which tells the user which input was bad.
      EXPECT_EQ(std::string(E.what()).rfind("bad.fv", 0), 0u) << E.what();
    }
  }
}

}  // namespace
}  // namespace pulsetrail
