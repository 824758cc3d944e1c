// The built module put into the tests' board flash and run where it sits:
// inserted into the PEI volume, and in the place of another PEIM; a copy
// placed by hand away from where it was rebased does not sit where it runs.
#include <gtest/gtest.h>

#include "tools/image/tests/board_image.h"
#include "tools/common/file_io.h"
#include "tools/emulate/boots.h"
#include "tools/emulate/image_file.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/common/guid.h"
#include "tools/image/known_guids.h"
#include "tools/trail/decode.h"

namespace pulsetrail::emu {
namespace {

using Bytes = std::vector<uint8_t>;

const BootPlan &S3Plan() {
  static const BootPlan Plan = [] {
    for (const BootPlan &P : DefaultScenario()) {
      if (P.BootMode == 0x11) return P;
    }
    throw std::runtime_error("no S3 boot in the scenario");
  }();
  return Plan;
}

// One S3 resume: the pulse held for 100 ms and the trail written.
void ExpectResumeRuns(const LoadedImage &Image) {
  std::array<uint8_t, 256> Cmos{};
  BootOutcome B = RunBoot(Image, MachineConfig{}, S3Plan(), Cmos);
  ASSERT_FALSE(B.Failed);
  const StepOutcome *Entry = nullptr;
  for (const StepOutcome &S : B.Steps) {
    if (S.IsEntry) Entry = &S;
  }
  ASSERT_NE(Entry, nullptr);
  ASSERT_FALSE(Entry->Call.Failure) << Entry->Call.Failure->What;
  Pulse P = FindPulse(Entry->Call);
  EXPECT_TRUE(P.Asserted && P.Released);
  EXPECT_GE(P.HoldTicks(), RequestedHoldTicks(MachineConfig{}));
  TrailReport R = DecodeTrail(B.CmosAfter);
  EXPECT_TRUE(R.Initialised);
  EXPECT_EQ(R.Current.Month, S3Plan().Rtc.Month);
  EXPECT_EQ(R.Current.Day, S3Plan().Rtc.Day);
  EXPECT_EQ(R.Current.Minute, S3Plan().Rtc.Minute);
}

TEST(FlashRun, TheInsertedModuleRunsInPlaceWhereItLandsAndWhereItReplacedAnother) {
  Bytes Pe = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.efi");
  const std::string Map = PT_FIRMWARE_DIR "/pulsetrail.map";
  FlashImage Board = ReadFlashImage(test::BuildBoardImage(), "board.bin");
  EditResult Inserted = InsertPeim(Board, ReadPeimInput(Pe, "pulsetrail.efi"), {});
  EditResult Replaced = ReplacePeim(
      Board, ReadPeimInput(Pe, "pulsetrail.efi", test::BOARD_MEMORY_PEIM, "MemoryInit"), {}, false);
  ASSERT_NE(Inserted.TeHeaderAddress, Replaced.TeHeaderAddress);
  for (const auto &[Result, File] :
       {std::pair{&Inserted, std::string()}, std::pair{&Replaced, std::string("MemoryInit")}}) {
    SCOPED_TRACE(File.empty() ? "inserted" : "in place of MemoryInit");
    FlashImage Out = ReadFlashImage(Result->Image, "board-out.bin");
    LoadedImage Image = LoadImageFromFlash(Out, File, Map);
    EXPECT_EQ(Image.LoadAddress, Result->TeHeaderAddress);
    EXPECT_EQ(Image.PackedAddress, Image.LoadAddress);
    EXPECT_EQ(Image.EntryAddress(), Result->EntryAddress);
    EXPECT_EQ(Image.Symbols.count("TrailDebugPrint"), 1u);
    ExpectResumeRuns(Image);
  }
}

TEST(FlashRun, AHandPlacedCopyDoesNotSitWhereItRunsUntilRelocated) {
  uint64_t At = 0;
  test::BoardOptions O;
  O.HandPlaced = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.ffs");
  O.HandPlacedAt = &At;
  FlashImage Board = ReadFlashImage(test::BuildBoardImage(O), "board.bin");
  LoadedImage Image = LoadImageFromFlash(Board, "PulseTrail", PT_FIRMWARE_DIR "/pulsetrail.map");
  EXPECT_EQ(Image.PackedAddress, 0xFFF00070u);
  EXPECT_NE(Image.LoadAddress, Image.PackedAddress);
  EXPECT_GT(Image.LoadAddress, Board.Address(At));
  // Asked for, a relocation to a base that keeps the alignment runs.
  RelocateImage(Image, Image.PackedAddress + 0x10000);
  ExpectResumeRuns(Image);
}

}  // namespace
}  // namespace pulsetrail::emu
