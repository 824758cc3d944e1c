// Whole flash images: the board the tests build read as regions, volumes,
// files and nested content; damage shown in place with the walk going on;
// the run-in-place check on a hand-placed file.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/core.h>

#include "tools/image/tests/board_image.h"
#include "tools/image/tests/fixtures.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_describe.h"
#include "tools/image/flash_edit.h"
#include "tools/image/fv.h"

namespace pulsetrail {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace test;

// The image is built on the first call and kept for the whole run. It is shared by the tests
// through a const reference, so a test that damages it has to work on its own copy.
const Bytes &Board() {
  static const Bytes B = BuildBoardImage();
  return B;
}

const FileNode *Find(const FlashImage &I, const Guid &Name) {
  std::vector<FoundFile> F = FindFiles(I, GuidText(Name));
  return F.empty() ? nullptr : F.front().File;
}

// Each line gets its own newline and an empty list gives an empty string, which is how a test
// states that an image has no problems.
std::string Joined(const std::vector<std::string> &Lines) {
  std::string Out;
  for (const std::string &L : Lines) Out += L + "\n";
  return Out;
}

TEST(Flash, TheBoardReadsAsDescriptorRegionsVolumesAndNestedContent) {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  EXPECT_EQ(Joined(I.AllProblems()), "");
  EXPECT_EQ(I.Base, BOARD_BASE);
  ASSERT_TRUE(I.Descriptor);
  ASSERT_NE(I.Descriptor->Bios(), nullptr);
  EXPECT_EQ(I.SearchStart, BOARD_BIOS_OFFSET);
  EXPECT_EQ(I.Descriptor->Regions[2].Name, "ME");
  EXPECT_TRUE(I.Descriptor->Regions[2].Used);
  EXPECT_FALSE(I.Descriptor->Regions[3].Used);

  ASSERT_EQ(I.Volumes.size(), 3u);
  const VolumeNode &Data = I.Volumes[0], &Dxe = I.Volumes[1], &Pei = I.Volumes[2];
  EXPECT_EQ(Data.Offset, BOARD_DATA_VOLUME);
  EXPECT_TRUE(Data.Ffs3);
  // False here means erased bytes read as 0x00, while the PEI volume below erases to 0xFF. The
  // board thus covers both polarities.
  EXPECT_FALSE(Data.ErasePolarity());
  ASSERT_TRUE(Data.FvName);
  EXPECT_EQ(*Data.FvName, BOARD_DATA_VOLUME_NAME);
  EXPECT_EQ(Data.Files.size(), 3u);
  EXPECT_EQ(Dxe.Offset, BOARD_DXE_VOLUME);
  EXPECT_EQ(Pei.Offset, BOARD_PEI_VOLUME);
  EXPECT_TRUE(Pei.ErasePolarity());
  EXPECT_FALSE(Pei.Ffs3);
  EXPECT_TRUE(Pei.Files.back().VolumeTop);
  // Gap before the first volume (the rest of the BIOS region) and none between.
  ASSERT_EQ(I.Regions.size(), 4u);
  EXPECT_FALSE(I.Regions[0].IsVolume);
  EXPECT_EQ(I.Regions[0].Offset, BOARD_BIOS_OFFSET);

  // The driver inside the LZMA section, the PEIM inside the plain nested volume.
  const FileNode *Driver = Find(I, BOARD_DXE_DRIVER);
  ASSERT_NE(Driver, nullptr);
  EXPECT_EQ(Driver->UiName, "BoardDxe");
  // The driver exists only in the decompressed LZMA data, so its offsets count from that buffer
  // and not from the image. The nested PEIM below lies uncompressed in the image and keeps
  // IMAGE_SPACE.
  EXPECT_NE(Driver->Space, IMAGE_SPACE);
  const FileNode *Nested = Find(I, BOARD_NESTED_PEIM);
  ASSERT_NE(Nested, nullptr);
  EXPECT_EQ(Nested->Space, IMAGE_SPACE);
  // Starts false so that a file without any run-in-place section fails as well. If several
  // sections carry Xip, the last one visited decides.
  bool NestedChecked = false;
  ForEachSection(Nested->Sections, [&](const SectionNode &S) {
    if (S.Xip) NestedChecked = S.Xip->Checked && S.Xip->Ok && S.Xip->SitsAt == S.Xip->RunsInPlaceAt;
  });
  EXPECT_TRUE(NestedChecked);
  // Every encapsulation says whether it was opened, and why not.
  std::vector<std::string> Opened, NotOpened;
  ForEachFile(I.Volumes, [&](const FileNode &F, const VolumeNode &) {
    ForEachSection(F.Sections, [&](const SectionNode &S) {
      if (!S.Opened.empty()) Opened.push_back(S.Opened);
      if (!S.NotOpened.empty()) NotOpened.push_back(S.NotOpened);
    });
  });
  EXPECT_NE(Joined(Opened).find("LZMA"), std::string::npos);
  EXPECT_NE(Joined(Opened).find("not compressed"), std::string::npos);
  // The exact count matters: any further encapsulation left unopened fails here. It also guards
  // the indexing on the next line.
  ASSERT_EQ(NotOpened.size(), 1u);
  EXPECT_NE(NotOpened[0].find("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E0AA"), std::string::npos);

  // Every TE that runs in place sits where it runs.
  unsigned Checked = 0;
  ForEachFile(I.Volumes, [&](const FileNode &F, const VolumeNode &) {
    ForEachSection(F.Sections, [&](const SectionNode &S) {
      if (S.Xip && S.Xip->Checked) ++Checked;
    });
  });
  // This counts the images that were checked, not those that passed. A misplaced one would show up
  // in the problem list, which was found empty at the top of the test.
  EXPECT_EQ(Checked, 4u);
  nlohmann::ordered_json D = DescribeFlashImage(I);
  EXPECT_EQ(D["errors"], 0);
  EXPECT_EQ(
      D["regions"][3]["attributes_text"].get<std::string>().find("read enabled cap, read enabled"),
      0u);
}

struct DamageCase {
  const char *Name;
  std::function<void(Bytes &)> Damage;
  uint64_t Offset;    // where the problem is reported
  const char *Text;   // words of the problem
  const char *Field;  // what its JSON record says it is about
};

TEST(Flash, DamageIsShownInPlaceAndTheWalkGoesOn) {
  FlashImage Good = ReadFlashImage(Board(), "board.bin");
  const FileNode &Platform = *Find(Good, BOARD_PLATFORM_PEIM);
  const FileNode &Memory = *Find(Good, BOARD_MEMORY_PEIM);
  uint64_t LzmaData = 0;
  ForEachSection(Good.Volumes[1].Files[0].Sections, [&](const SectionNode &S) {
    if (S.Guided && S.Space == IMAGE_SPACE) LzmaData = S.DataOffset;
  });
  const DamageCase Cases[] = {
      {"file header check", [&](Bytes &B) { B[Platform.Offset + 16] ^= 1; }, Platform.Offset + 16,
       "IntegrityCheck.Header", "FFS file IntegrityCheck.Header"},
      {"file data check", [&](Bytes &B) { B[Platform.Offset + 40] ^= 1; }, Platform.Offset + 17,
       "IntegrityCheck.File", "FFS file IntegrityCheck.File"},
      {"section size past the file",
       [&](Bytes &B) {
         Put24(B, Memory.Offset + 24, 0x7FFF);
         FixFfsChecksums(B, Memory.Offset);
       },
       Memory.Offset + 24, "section Size", "section Size"},
      {"free space holding data", [&](Bytes &B) { B[BOARD_DATA_VOLUME + 0x90000] = 0x42; },
       BOARD_DATA_VOLUME + 0x90000, "not the erase value", "volume free space"},
      {"volume header checksum", [&](Bytes &B) { B[BOARD_DXE_VOLUME + 50] ^= 1; }, BOARD_DXE_VOLUME,
       "volume Checksum", "volume header"},
      {"LZMA stream",
       [&](Bytes &B) {
         B[LzmaData + 40] ^= 0xFF;
         FixFfsChecksums(B, BOARD_DXE_VOLUME + 72);
       },
       LzmaData, "LZMA", "LZMA-compressed section data"},
      {"descriptor region past the image", [&](Bytes &B) { Put32(B, 0x44, 0x7FFF0800); }, 0x10,
       "BIOS", "flash descriptor"},
  };
  for (const DamageCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    Bytes B = Board();
    C.Damage(B);
    FlashImage I = ReadFlashImage(B, "board.bin");
    std::string All = Joined(I.AllProblems());
    EXPECT_NE(All.find(fmt::format("offset 0x{:X}: ", C.Offset)), std::string::npos) << All;
    EXPECT_NE(All.find(C.Text), std::string::npos) << All;
    nlohmann::ordered_json D = DescribeFlashImage(I);
    EXPECT_EQ(D["errors"].get<size_t>(), I.AllProblems().size());
    // The record names the field the walk recorded, not words of its text.
    bool Found = false;
    for (const auto &R : D["damage"]) {
      if (R["problem"].get<std::string>().find(C.Text) == std::string::npos) continue;
      Found = true;
      EXPECT_EQ(R["field"], C.Field) << R.dump();
    }
    EXPECT_TRUE(Found) << D["damage"].dump();
    // What lies past the damage is still there.
    EXPECT_NE(Find(I, BOARD_MEMORY_PEIM), nullptr);
    EXPECT_TRUE(I.Volumes.back().Files.back().VolumeTop);
  }
}

TEST(Flash, AHandPlacedFileIsFlaggedWhereItSitsInTheImageAndInALoneVolume) {
  uint64_t At = 0;
  BoardOptions O;
  O.HandPlaced = BuiltFfs();
  O.HandPlacedAt = &At;
  Bytes B = BuildBoardImage(O);
  FlashImage I = ReadFlashImage(B, "board.bin");
  std::string All = Joined(I.AllProblems());
  uint64_t Data = At + FFS_HEADER_SIZE;
  EXPECT_EQ(Data % 16, 8u);
  EXPECT_NE(All.find("off the file's DATA_ALIGNMENT of 16"), std::string::npos) << All;
  // Its record is about the file's Attributes, whose DATA_ALIGNMENT it is
  // off, though the message starts with where the data lies.
  bool Aligned = false;
  const nlohmann::ordered_json D = DescribeFlashImage(I);
  for (const auto &R : D["damage"]) {
    if (R["problem"].get<std::string>().find("DATA_ALIGNMENT") == std::string::npos) continue;
    Aligned = true;
    EXPECT_EQ(R["field"], "FFS file Attributes") << R.dump();
  }
  EXPECT_TRUE(Aligned) << D["damage"].dump();
  EXPECT_NE(All.find("runs in place at 0xFFF00070 but sits at"), std::string::npos) << All;
  EXPECT_NE(All.find("off its section alignment of 0x10"), std::string::npos) << All;

  // The PEI volume alone (the board's volume file): mapped where its other
  // TE images run, the hand-placed one still off.
  Bytes Lone(B.begin() + BOARD_PEI_VOLUME, B.begin() + BOARD_PEI_VOLUME + BOARD_PEI_VOLUME_SIZE);
  FlashImage L = ReadFlashImage(Lone, "board.fv");
  EXPECT_TRUE(L.LoneVolume);
  EXPECT_EQ(L.Base, BOARD_BASE + BOARD_PEI_VOLUME);
  All = Joined(L.AllProblems());
  EXPECT_NE(All.find("but sits at"), std::string::npos) << All;
}

// A lone volume whose TE image says it runs just below the top of the
// 64-bit space: the address that implies, plus the volume's size, wraps
// past zero; it is not taken, and the volume ends at 4 GiB.
TEST(Flash, ALoneVolumeWhoseTeImpliesAnAddressPastFourGibEndsAtTheTop) {
  Bytes Te = BuiltTe();
  Put64(Te, 16, 0xFFFFFFFFFFFFF000ull);  // ImageBase
  Bytes V = BuildFirmwareVolume(
      {BuildFfsFile(PULSETRAIL_MODULE_GUID, FV_FILETYPE_PEIM, 0, {{EFI_SECTION_TE, Te}}, true)},
      nullptr);
  FlashImage L = ReadFlashImage(V, "wrap.fv");
  EXPECT_TRUE(L.LoneVolume);
  EXPECT_EQ(L.Base, 0x100000000ull - V.size());
}

TEST(Flash, EveryVolumeOfAnImageIsFoundAndTheGapsBetweenShown) {
  // Two of pack's volumes back to back, then one after a gap.
  Bytes B = BuiltFv();
  B.insert(B.end(), BuiltFv().begin(), BuiltFv().end());
  B.resize(B.size() + 0x1008, 0xA5);
  B.insert(B.end(), BuiltFv().begin(), BuiltFv().end());
  FlashImage I = ReadFlashImage(B, "three.bin", 0xFFF00000);
  ASSERT_EQ(I.Volumes.size(), 3u);
  EXPECT_EQ(I.Volumes[1].Offset, BuiltFv().size());
  ASSERT_EQ(I.Regions.size(), 4u);
  EXPECT_FALSE(I.Regions[2].IsVolume);
  EXPECT_EQ(I.Regions[2].Size, 0x1008u);
  // Only the first sits where pack rebased it.
  std::string All = Joined(I.AllProblems());
  EXPECT_EQ(All.find("0xFFF00070 but sits at 0xFFF00070"), std::string::npos);
  EXPECT_NE(All.find("sits at 0xFFF02070"), std::string::npos) << All;
  EXPECT_THROW(ReadFlashImage(B, "three.bin", 0xFFFFC000), Error);
}

// A file placed 8 bytes past the end of the last one: the walk sees 8
// erased bytes and the start of that file where a header would be. That is
// free space with data after it, not a file header (its attributes byte,
// erased, would read as LARGE_FILE); the misplaced file is found after it.
TEST(Flash, ErasedBytesBeforeAMisplacedFileAreFreeSpaceNotAHeader) {
  Bytes First = BuildFfsFile(GuidFromText("11111111-0000-0000-0000-000000000001"),
                             FV_FILETYPE_FREEFORM, 0, {{EFI_SECTION_RAW, {1, 2, 3, 4}}}, true);
  Bytes Second = BuildFfsFile(GuidFromText("11111111-0000-0000-0000-000000000002"),
                              FV_FILETYPE_FREEFORM, 0, {{EFI_SECTION_RAW, {5, 6, 7, 8}}}, true);
  std::vector<uint64_t> Offsets;
  Bytes Fv = BuildFirmwareVolume({First}, &Offsets);
  uint64_t Free = AlignUp(Offsets[0] + First.size(), 8);
  std::copy(Second.begin(), Second.end(), Fv.begin() + Free + 8);
  FlashImage I = ReadFlashImage(Fv, "v.fv");
  std::string All = Joined(I.AllProblems());
  EXPECT_EQ(All.find("LARGE_FILE"), std::string::npos) << All;
  EXPECT_NE(All.find(fmt::format("offset 0x{:X}: volume free space", Free + 8)), std::string::npos)
      << All;
  const std::vector<FileNode> &Files = I.Volumes.at(0).Files;
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_EQ(Files[1].Offset, Free + 8);
  EXPECT_TRUE(Files[1].Problems.empty());
}

// A file's UI name comes from the image and may hold any character; the
// messages that name the file keep it on one line.
TEST(Flash, AUiNameInAMessageCannotBreakTheLine) {
  const struct {
    const char *Name, *Shown;
  } Cases[] = {
      {"PulseTrailPei", "PulseTrailPei"},
      {"Pe\xC3\xAFm \xE2\x80\x94 memory", "Pe\xC3\xAFm \xE2\x80\x94 memory"},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\tand\x7F", "\"tab\\tand\\x7F\""},
      {"\r", "\"\\r\""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(UiNameInLine(C.Name), C.Shown);
    FileNode F;
    F.UiName = C.Name;
    F.Offset = 0x88;
    std::string Label = F.Label();
    EXPECT_EQ(Label.find('\n'), std::string::npos) << Label;
    EXPECT_NE(Label.find(std::string("(") + C.Shown + ") at offset 0x88"), std::string::npos)
        << Label;
  }
}

}  // namespace
}  // namespace pulsetrail
