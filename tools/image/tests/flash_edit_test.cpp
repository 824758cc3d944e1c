// Insert, replace, remove and extract on the board the tests build: the
// PEIM lands rebased for its exact address, nothing else changes, and every
// refusal is one clear line.
#include <gtest/gtest.h>

#include <functional>

#include "tools/image/tests/board_image.h"
#include "tools/image/tests/fixtures.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/image/fv.h"
#include "tools/image/pack.h"
#include "tools/image/te.h"

namespace pulsetrail {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace test;

// Built once and shared by the tests; a test that damages the board works on a copy.
const Bytes &Board() {
  static const Bytes B = BuildBoardImage();
  return B;
}

// Returns the last TE section visited, or null if there is none. The pointer refers into F's tree,
// so the image that owns F has to outlive it.
const SectionNode *TeSection(const FileNode &F) {
  const SectionNode *Hit = nullptr;
  ForEachSection(F.Sections, [&](const SectionNode &S) {
    if (S.Type == EFI_SECTION_TE) Hit = &S;
  });
  return Hit;
}

// The result reads back clean, the new file runs in place where it sits,
// and every other file is byte for byte what it was.
void ExpectCleanWithOthersKept(const FlashImage &Before, const EditResult &R, const Guid &New) {
  FlashImage After = ReadFlashImage(R.Image, "out.bin");
  EXPECT_TRUE(After.AllProblems().empty()) << After.AllProblems().front();
  const FileNode *F = FindOneFile(After, GuidText(New)).File;
  EXPECT_EQ(F->Offset, R.FileOffset);
  EXPECT_EQ(F->Offset % 8, 0u);
  const SectionNode *Te = TeSection(*F);
  ASSERT_NE(Te, nullptr);
  ASSERT_TRUE(Te->Xip);
  EXPECT_TRUE(Te->Xip->Checked && Te->Xip->Ok);
  EXPECT_EQ(Te->Xip->SitsAt, R.TeHeaderAddress);
  ForEachFile(Before.Volumes, [&](const FileNode &Old, const VolumeNode &) {
    if (Old.Space != IMAGE_SPACE || Old.Type == FV_FILETYPE_FFS_PAD || Old.Name == New) return;
    Bytes Was(Before.Bytes.begin() + Old.Offset, Before.Bytes.begin() + Old.Offset + Old.Size);
    Bytes Now(R.Image.begin() + Old.Offset, R.Image.begin() + Old.Offset + Old.Size);
    EXPECT_EQ(Was, Now) << GuidText(Old.Name);
  });
  // The range written starts and ends at bytes that changed, and outside
  // it not a byte differs.
  ASSERT_LT(R.ChangedStart, R.ChangedEnd);
  EXPECT_NE(R.Image[R.ChangedStart], Before.Bytes[R.ChangedStart]) << R.ChangedStart;
  EXPECT_NE(R.Image[R.ChangedEnd - 1], Before.Bytes[R.ChangedEnd - 1]) << R.ChangedEnd;
  for (uint64_t K = 0; K < R.Image.size(); ++K) {
    if (K >= R.ChangedStart && K < R.ChangedEnd) K = R.ChangedEnd;
    if (K < R.Image.size() && R.Image[K] != Before.Bytes[K]) {
      ADD_FAILURE() << "byte 0x" << std::hex << K << " changed outside the range written";
      break;
    }
  }
  EXPECT_GE(R.ChangedStart, Before.Volumes[R.Volume].Offset);
  EXPECT_LE(R.ChangedEnd, Before.Volumes[R.Volume].Offset + Before.Volumes[R.Volume].Length);
}

TEST(FlashEdit, InsertPutsThePeimIntoThePeiVolumeRebasedWhereItLands) {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  for (const auto &[Name, Input] :
       std::vector<std::pair<const char *, Bytes>>{{"pulsetrail.efi", BuiltPe()},
                                                   {"pulsetrail.te", BuiltTe()},
                                                   {"pulsetrail.ffs", BuiltFfs()}}) {
    SCOPED_TRACE(Name);
    EditResult R = InsertPeim(I, ReadPeimInput(Input, Name), {});
    EXPECT_EQ(R.Volume, 2u);
    EXPECT_EQ((R.FileOffset + FFS_HEADER_SIZE) % 16, 0u);
    EXPECT_EQ(R.TeHeaderAddress % 16, 0u);  // StrippedSize - 40 past the section alignment
    EXPECT_NE(R.TeHeaderAddress, 0xFFF00070u);
    ExpectCleanWithOthersKept(I, R, PULSETRAIL_MODULE_GUID);
    // The TE as it sits is the pack's image rebased: same bytes but the
    // relocation sites and the header's base.
    Bytes Te = ExtractFromImage(ReadFlashImage(R.Image, "out.bin"),
                                GuidText(PULSETRAIL_MODULE_GUID), ExtractPart::Te, 0, 0xFFF00070);
    EXPECT_EQ(Te, BuiltTe());
  }
}

TEST(FlashEdit, AVolumeWithoutPeiFilesTakesAPeimOnlyWhenChosen) {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  // No name is given, so the file gets PULSETRAIL_MODULE_GUID, the name checked below.
  PeimInput Tiny = ReadPeimInput(MakeTinyPe(6), "tiny.efi");
  EXPECT_EQ(InsertPeim(I, Tiny, {}).Volume, 2u);
  // The data volume: FFS3, erase polarity 0, named in its extended header.
  VolumeChoice ByName, ByOffset;
  ByName.Name = BOARD_DATA_VOLUME_NAME;
  // An offset in the image, not a memory address.
  ByOffset.Offset = BOARD_DATA_VOLUME;
  for (const VolumeChoice &C : {ByName, ByOffset}) {
    EditResult R = InsertPeim(I, Tiny, C);
    EXPECT_EQ(R.Volume, 0u);
    // With erase polarity 0 the state bits are stored as they are; in the other two volumes this
    // byte would be inverted.
    EXPECT_EQ(R.Image[R.FileOffset + 23],
              EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID);
    ExpectCleanWithOthersKept(I, R, PULSETRAIL_MODULE_GUID);
  }
}

TEST(FlashEdit, ReplaceAtAnotherPlaceMovesTheRebaseWithIt) {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  // Serves as the reference for the addresses below; the replacement starts again from I, not from
  // this result.
  EditResult Inserted = InsertPeim(I, ReadPeimInput(BuiltPe(), "pulsetrail.efi"), {});
  // pulsetrail under the name of the board's MemoryInit takes its place
  // (with the free space after it).
  const FileNode *Memory = FindOneFile(I, GuidText(BOARD_MEMORY_PEIM)).File;
  // The last argument says whether the file may move when it does not fit in its old place.
  EditResult R = ReplacePeim(
      I, ReadPeimInput(BuiltPe(), "pulsetrail.efi", BOARD_MEMORY_PEIM, "MemoryInit"), {}, false);
  EXPECT_EQ(R.FileOffset, Memory->Offset);
  EXPECT_FALSE(R.Moved);
  EXPECT_NE(R.TeHeaderAddress, Inserted.TeHeaderAddress);
  // The TE lies equally deep in both files, because the longer or shorter UI name comes after it.
  // The header address therefore shifts by exactly as much as the file does.
  EXPECT_EQ(R.TeHeaderAddress - Inserted.TeHeaderAddress, R.FileOffset - Inserted.FileOffset);
  ExpectCleanWithOthersKept(I, R, BOARD_MEMORY_PEIM);

  // PlatformPei is followed by a raw file: the big image does not fit there
  // without a move, and with one goes to the free space.
  PeimInput Platform =
      ReadPeimInput(BuiltPe(), "pulsetrail.efi", BOARD_PLATFORM_PEIM, "PlatformPei");
  try {
    ReplacePeim(I, Platform, {}, false);
    ADD_FAILURE() << "replaced without room";
  } catch (const Error &E) {
    EXPECT_NE(std::string(E.what()).find("does not fit where file"), std::string::npos) << E.what();
  }
  EditResult Moved = ReplacePeim(I, Platform, {}, true);
  EXPECT_TRUE(Moved.Moved);
  ExpectCleanWithOthersKept(I, Moved, BOARD_PLATFORM_PEIM);
  FlashImage After = ReadFlashImage(Moved.Image, "out.bin");
  const FileNode *Old = FindOneFile(I, GuidText(BOARD_PLATFORM_PEIM)).File;
  // After a move, the old place must hold a pad file that starts at the very offset where
  // PlatformPei was, so that the files behind it can still be reached.
  bool PadThere = false;
  for (const FileNode &F : After.Volumes[2].Files)
    PadThere |= F.Offset == Old->Offset && F.Type == FV_FILETYPE_FFS_PAD;
  EXPECT_TRUE(PadThere);
}

TEST(FlashEdit, RemoveLeavesAPadAndExtractGivesFileSectionAndTe) {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  const FileNode *Platform = FindOneFile(I, "PlatformPei").File;
  EditResult R = RemoveFile(I, "PlatformPei", {});
  FlashImage After = ReadFlashImage(R.Image, "out.bin");
  EXPECT_TRUE(After.AllProblems().empty());
  EXPECT_TRUE(FindFiles(After, "PlatformPei").empty());
  // The file and the pad files around it are one pad file now.
  const std::vector<FileNode> &Files = After.Volumes[2].Files;
  for (size_t K = 1; K < Files.size(); ++K) {
    EXPECT_FALSE(Files[K - 1].Type == FV_FILETYPE_FFS_PAD && Files[K].Type == FV_FILETYPE_FFS_PAD)
        << "adjacent pad files at 0x" << std::hex << Files[K - 1].Offset;
  }
  bool Covered = std::any_of(Files.begin(), Files.end(), [&](const FileNode &F) {
    return F.Type == FV_FILETYPE_FFS_PAD && F.Offset <= Platform->Offset &&
           Platform->Offset + Platform->Size <= F.Offset + F.Size;
  });
  EXPECT_TRUE(Covered);
  EXPECT_LE(R.ChangedStart, Platform->Offset);
  EXPECT_LT(After.Volumes[2].Files.size(), I.Volumes[2].Files.size());

  Bytes File = ExtractFromImage(I, "PlatformPei", ExtractPart::File);
  EXPECT_EQ(File, Bytes(Board().begin() + Platform->Offset,
                        Board().begin() + Platform->Offset + Platform->Size));
  EXPECT_EQ(ExtractFromImage(I, "BoardDxe", ExtractPart::Section, EFI_SECTION_PE32), MakeTinyPe(5));
  Bytes Te = ExtractFromImage(I, "PlatformPei", ExtractPart::Te);
  TeImage T = ReadTe(Te, "te");
  EXPECT_EQ(T.HeaderAddress(), I.Address(TeSection(*Platform)->DataOffset));
  TeImage Moved = ReadTe(
      ExtractFromImage(I, "PlatformPei", ExtractPart::Te, 0, T.HeaderAddress() - 0x1000), "te");
  EXPECT_EQ(Moved.Header.ImageBase, T.Header.ImageBase - 0x1000);
}

TEST(FlashEdit, RefusalsAreOneLineNamingTheFileAndTheReason) {
  Bytes Tight = BuildBoardImage({{}, nullptr, 0x200});
  Bytes Damaged = Board();
  const auto BoardImage = ReadFlashImage(Board(), "b");  // outlives the node found in it
  const FileNode *Platform = FindOneFile(BoardImage, "PlatformPei").File;
  Damaged[Platform->Offset + 40] ^= 1;
  // An empty volume 8 bytes past a 16-byte boundary of the flash.
  Bytes Odd(0x20000, 0xFF);
  Bytes Empty = BuildFirmwareVolume({}, nullptr);
  std::copy(Empty.begin(), Empty.end(), Odd.begin() + 0x10008);
  Bytes Driver = BuildFfsFile(BOARD_DXE_DRIVER, FV_FILETYPE_DRIVER, 0,
                              {{EFI_SECTION_PE32, MakeTinyPe(5)}}, true);

  struct Case {
    const char *Name;
    std::function<void()> Run;
    const char *Says;
  };
  auto Insert = [](const Bytes &Image, const Bytes &Peim, const char *PeimName,
                   VolumeChoice C = {}) {
    InsertPeim(ReadFlashImage(Image, "board.bin"), ReadPeimInput(Peim, PeimName), C);
  };
  const Case Cases[] = {
      {"no room", [&] { Insert(Tight, BuiltPe(), "pulsetrail.efi"); }, "board.bin: no room: "},
      {"alignment impossible",
       [&] {
         InsertPeim(ReadFlashImage(Odd, "board.bin"),
                    ReadPeimInput(MakeTinyPe(7), "tiny.efi", BOARD_PEI_CORE), {0, {}, {}});
       },
       "board.bin: alignment impossible: "},
      {"not a PEIM (a driver)", [&] { Insert(Board(), Driver, "driver.ffs"); },
       "driver.ffs: not a PEIM: "},
      {"not a PEIM (anything else)", [&] { Insert(Board(), Bytes(100, 7), "notes.txt"); },
       "notes.txt: not a PEIM: "},
      {"damaged target volume", [&] { Insert(Damaged, BuiltPe(), "pulsetrail.efi"); },
       "board.bin: volume 2 at "},
      {"relocations stripped", [&] { Insert(Board(), MakeTinyPe(8, 0x20, true), "stripped.efi"); },
       "stripped.efi: its relocations were stripped"},
      {"address outside 32 bits", [&] { ReadFlashImage(Board(), "board.bin", 0xFF800000); },
       "outside the 32-bit address space"},
      {"a file of that name already there",
       [&] {
         InsertPeim(ReadFlashImage(Board(), "board.bin"),
                    ReadPeimInput(MakeTinyPe(9), "tiny.efi", BOARD_MEMORY_PEIM), {});
       },
       "replace puts the new one"},
      {"the volume-top file",
       [&] {
         RemoveFile(ReadFlashImage(Board(), "board.bin"), "1BA0062E-C779-4582-8566-336AE8F78F09",
                    {});
       },
       "is the volume-top file"},
      {"a file of a compressed volume",
       [&] { RemoveFile(ReadFlashImage(Board(), "board.bin"), "BoardDxe", {}); },
       "in LZMA-compressed data; pulsetrail removes no file of compressed content"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Message;
    try {
      C.Run();
    } catch (const Error &E) {
      Message = E.what();
    }
    EXPECT_NE(Message.find(C.Says), std::string::npos) << Message;
    EXPECT_EQ(Message.find('\n'), std::string::npos) << Message;
  }
}

TEST(FlashEdit, PackNamesTheFileAsAsked) {
  Guid Name = GuidFromText("01234567-89AB-CDEF-0123-456789ABCDEF");
  PackResult R = Pack(BuiltPe(), "pulsetrail.efi", std::nullopt, "Other", false, Name);
  EXPECT_EQ(ReadLoneFile(R.Ffs, "ffs").LoneFile->Name, Name);
  EXPECT_EQ(Pack(BuiltPe(), "pulsetrail.efi", std::nullopt, DEFAULT_UI_NAME, false).Ffs,
            BuiltFfs());
}

}  // namespace
}  // namespace pulsetrail
