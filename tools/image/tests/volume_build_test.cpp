// Volumes and flash images built by the library: every shape the options
// give reads back clean with each image where it runs, and what cannot be
// built is refused with the reason.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/image/depex.h"
#include "tools/image/descriptor.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_build.h"
#include "tools/image/tests/board_image.h"
#include "tools/image/volume_build.h"

namespace pulsetrail {
namespace {

using Bytes = std::vector<uint8_t>;

const Guid FIRST = GuidFromText("6A7B8C9D-0101-4E5F-9A0B-1C2D3E4F5061");
const Guid SECOND = GuidFromText("6A7B8C9D-0102-4E5F-9A0B-1C2D3E4F5061");
const Guid VOLUME_NAME = GuidFromText("6A7B8C9D-01F0-4E5F-9A0B-1C2D3E4F5061");
const Bytes RESET_VECTOR = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                            0x90, 0x90, 0x90, 0xE9, 0x00, 0xF0, 0xFF, 0xFF};

VolumeFileInput Module(const Guid &Name, const char *Ui, uint8_t Seed,
                       const char *Depex = nullptr) {
  VolumeFileSettings S;
  S.Name = Name;
  S.UiName = Ui;
  if (Depex) S.Depex = CompileDepex(Depex);
  return ReadVolumeFileInput(test::MakeTinyPe(Seed), Ui, S);
}

TEST(VolumeBuild, EveryShapeReadsBackCleanWithItsImagesWhereTheyRun) {
  struct Row {
    const char *Name;
    bool Ffs3, Polarity;
    uint32_t BlockSize;
    bool Named, Top;
  } const Rows[] = {
      {"FFS2, polarity 1", false, true, 0x1000, false, false},
      {"FFS3, polarity 0, named", true, false, 0x1000, true, false},
      {"512-byte blocks, volume-top file", false, true, 0x200, false, true},
      {"polarity 0, named, volume-top file", false, false, 0x1000, true, true},
  };
  for (const Row &R : Rows) {
    VolumeShape Shape;
    Shape.Ffs3 = R.Ffs3;
    Shape.ErasePolarity = R.Polarity;
    Shape.BlockSize = R.BlockSize;
    Shape.Size = 0x4000;
    Shape.Address = 0x100000000ull - Shape.Size;
    if (R.Named) Shape.Name = VOLUME_NAME;
    std::optional<Bytes> Top;
    if (R.Top) Top = RESET_VECTOR;
    BuiltVolume V = BuildVolume(
        Shape, {Module(FIRST, "First", 1), Module(SECOND, "Second", 2, "NOT FALSE AND TRUE")}, Top,
        "reset vector");
    ASSERT_EQ(V.Bytes.size(), Shape.Size) << R.Name;
    const FlashImage I = ReadFlashImage(V.Bytes, R.Name);
    EXPECT_EQ(I.AllProblems(), std::vector<std::string>{}) << R.Name;
    ASSERT_EQ(I.Volumes.size(), 1u) << R.Name;
    const VolumeNode &Vol = I.Volumes[0];
    EXPECT_EQ(I.Base, Shape.Address) << R.Name;
    EXPECT_EQ(Vol.Ffs3, R.Ffs3) << R.Name;
    EXPECT_EQ(Vol.ErasePolarity(), R.Polarity) << R.Name;
    ASSERT_EQ(Vol.BlockMap.size(), 1u);
    EXPECT_EQ(Vol.BlockMap[0].Length, R.BlockSize) << R.Name;
    EXPECT_EQ(uint64_t(Vol.BlockMap[0].NumBlocks) * R.BlockSize, Shape.Size) << R.Name;
    EXPECT_EQ(Vol.FvName.has_value(), R.Named) << R.Name;
    // Each TE image sits where it was rebased for.
    size_t InPlace = 0;
    ForEachFile(I.Volumes, [&](const FileNode &F, const VolumeNode &) {
      ForEachSection(F.Sections, [&](const SectionNode &S) {
        if (S.Xip && S.Xip->Kind == "TE") {
          EXPECT_TRUE(S.Xip->Ok) << R.Name << " " << F.UiName;
          EXPECT_EQ(S.Xip->SitsAt, S.Xip->RunsInPlaceAt) << R.Name;
          ++InPlace;
        }
        if (S.Type == EFI_SECTION_PEI_DEPEX && F.UiName == "Second")
          EXPECT_EQ(S.Depex, "NOT FALSE AND TRUE") << R.Name;
      });
    });
    EXPECT_EQ(InPlace, 2u) << R.Name;
    const FileNode &Last = Vol.Files.back();
    if (R.Top) {
      // The volume-top file ends at the top, a pad file right before it.
      EXPECT_TRUE(Last.VolumeTop) << R.Name;
      EXPECT_EQ(Last.Offset + Last.Size, Shape.Size) << R.Name;
      EXPECT_EQ(Vol.Files[Vol.Files.size() - 2].Type, FV_FILETYPE_FFS_PAD) << R.Name;
      EXPECT_TRUE(std::equal(RESET_VECTOR.begin(), RESET_VECTOR.end(), V.Bytes.end() - 16));
    } else {
      // Free space is erased to the end.
      const uint8_t Erased = R.Polarity ? 0xFF : 0x00;
      EXPECT_TRUE(std::all_of(V.Bytes.begin() + Vol.FreeSpaceOffset, V.Bytes.end(), [&](uint8_t B) {
        return B == Erased;
      })) << R.Name;
      EXPECT_EQ(V.FreeBytes, Shape.Size - Vol.FreeSpaceOffset) << R.Name;
    }
  }
}

TEST(VolumeBuild, WhatCannotBeBuiltIsRefusedWithTheReason) {
  auto Shape = [](uint64_t Size, uint32_t Block = 0x1000) {
    VolumeShape S;
    S.Size = Size;
    S.BlockSize = Block;
    S.Address = 0x100000000ull - (Size ? Size : 0x10000);
    return S;
  };
  const Bytes WrongTop =
      BuildFfsFile(FIRST, FV_FILETYPE_SECURITY_CORE, 0, {{EFI_SECTION_RAW, RESET_VECTOR}}, true);
  struct Row {
    const char *Name;
    VolumeShape Shape;
    std::vector<VolumeFileInput> Files;
    std::optional<Bytes> Top;
    const char *Says;
  } const Rows[] = {
      {"no room",
       Shape(0x2000),
       {Module(FIRST, "A", 1),
        ReadVolumeFileInput(test::MakeTinyPe(2, 0x1000), "big.efi", {SECOND, "Big"})},
       {},
       "big.efi: no room"},
      {"two files of one name",
       Shape(0x4000),
       {Module(FIRST, "A", 1), Module(FIRST, "B", 2)},
       {},
       "both files are named 6A7B8C9D-0101"},
      {"block size not a power of two", Shape(0x3000, 0x1800), {}, {}, "expected a power of two"},
      {"size not whole blocks", Shape(0x1100), {}, {}, "not a whole number of 0x1000-byte blocks"},
      {"volume-top file without a size", Shape(0), {}, RESET_VECTOR, "needs the volume's size"},
      {"volume-top file not named so",
       Shape(0x4000),
       {},
       WrongTop,
       "a volume-top file is named 1BA0062E-C779-4582-8566-336AE8F78F09"},
      {"volume-top file over the last file",
       Shape(0x2000),
       {Module(FIRST, "A", 1)},
       Bytes(0x1F00, 0x90),
       "no room"},
  };
  for (const Row &R : Rows) {
    try {
      BuildVolume(R.Shape, R.Files, R.Top, "top");
      ADD_FAILURE() << R.Name << ": built";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(R.Says), std::string::npos)
          << R.Name << ": " << E.what();
    }
  }
}

TEST(FlashBuild, TheDescriptorGivesTheLayoutsRegionsAndVolumesLandWhereAsked) {
  VolumeShape Shape;
  Shape.Size = 0x4000;
  Shape.Address = 0x100000000ull - Shape.Size;
  const Bytes Volume = BuildVolume(Shape, {Module(FIRST, "A", 1)}, RESET_VECTOR, "top").Bytes;
  const Bytes Flash = BuildFlashImage(0x40000, {{"pei.fv", Volume, 0x3C000}},
                                      ParseFlashLayout("bios=0x20000-0x3FFFF,me=0x1000-0x1FFFF"));
  std::optional<FlashDescriptor> D = ReadFlashDescriptor(Flash, "flash");
  ASSERT_TRUE(D);
  ASSERT_TRUE(D->Bios());
  EXPECT_EQ(D->Bios()->Base, 0x20000u);
  EXPECT_EQ(D->Bios()->End, 0x40000u);
  EXPECT_TRUE(D->Regions.at(0).Used);
  EXPECT_EQ(D->Regions.at(0).End, 0x1000u);
  EXPECT_EQ(D->Regions.at(2).Base, 0x1000u);
  EXPECT_FALSE(D->Regions.at(3).Used);
  EXPECT_TRUE(std::equal(Volume.begin(), Volume.end(), Flash.begin() + 0x3C000));
  EXPECT_TRUE(std::all_of(Flash.begin() + 0x1000, Flash.begin() + 0x3C000,
                          [](uint8_t B) { return B == 0xFF; }));
  const FlashImage I = ReadFlashImage(Flash, "flash");
  EXPECT_EQ(I.AllProblems(), std::vector<std::string>{});
  EXPECT_EQ(I.Base, 0x100000000ull - 0x40000);
}

// The component section states a chip that holds the whole image, so flash
// tools that read the descriptor see the size the image has.
TEST(FlashBuild, TheDescriptorStatesAChipThatHoldsTheImage) {
  VolumeShape Shape;
  Shape.Size = 0x4000;
  Shape.Address = 0x100000000ull - Shape.Size;
  const Bytes Volume = BuildVolume(Shape, {Module(FIRST, "A", 1)}, RESET_VECTOR, "top").Bytes;
  const struct {
    uint64_t Size;
    uint8_t Density;
  } Rows[] = {{0x40000, 0}, {0x80000, 0}, {0x81000, 1}, {0x400000, 3}, {0x500000, 4}};
  for (const auto &R : Rows) {
    const std::string Bios = fmt::format("bios=0x1000-0x{:X}", R.Size - 1);
    const Bytes Flash = BuildFlashImage(R.Size, {{"pei.fv", Volume, R.Size - Volume.size()}},
                                        ParseFlashLayout(Bios));
    EXPECT_EQ(Flash.at(0x30) & 7, R.Density) << fmt::format("0x{:X}", R.Size);
  }
}

TEST(FlashBuild, WhatCannotBeBuiltIsRefusedWithTheReason) {
  VolumeShape Shape;
  Shape.Size = 0x4000;
  Shape.Address = 0x100000000ull - Shape.Size;
  const Bytes Volume = BuildVolume(Shape, {Module(FIRST, "A", 1)}, std::nullopt).Bytes;
  const Bytes Empty = BuildVolume(Shape, {}, std::nullopt).Bytes;
  using Layout = std::optional<std::vector<FlashLayoutRegion>>;
  struct Row {
    const char *Name;
    std::vector<FlashPart> Parts;
    Layout L;
    const char *Says;
  } const Rows[] = {
      {"overlapping volumes", {{"a", Empty, 0x30000}, {"b", Volume, 0x32000}}, {}, "overlaps a"},
      {"a volume off 8 bytes", {{"a", Empty, 0x30004}}, {}, "8-byte boundaries"},
      {"past the end", {{"a", Empty, 0x3E000}}, {}, "outside the image"},
      {"outside the BIOS region",
       {{"a", Empty, 0x8000}},
       ParseFlashLayout("bios=0x20000-0x3FFFF"),
       "outside the BIOS region"},
      {"not a volume", {{"a", Bytes(0x1000, 0x5A), 0x30000}}, {}, "not a firmware volume"},
      {"built for another address", {{"a", Volume, 0x30000}}, {}, "but sits at 0xFFFF0"},
  };
  for (const Row &R : Rows) {
    try {
      BuildFlashImage(0x40000, R.Parts, R.L);
      ADD_FAILURE() << R.Name << ": built";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(R.Says), std::string::npos)
          << R.Name << ": " << E.what();
    }
  }
  for (const char *Bad : {"bios", "bios=0x1000", "boot=0x0-0xFFF", "bios=0x1800-0x1FFFF",
                          "me=0x1000-0x1FFF", "bios=0x2000-0x3FFF,bios=0x4000-0x4FFF"}) {
    EXPECT_THROW(ParseFlashLayout(Bad), Error) << Bad;
  }
}

}  // namespace
}  // namespace pulsetrail
