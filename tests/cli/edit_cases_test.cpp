// The editing cases users hit on a board's flash, one row each: the command
// as a user runs it, its exit status, what it says, and the image written
// byte for byte as the input outside what the edit may touch. Every image
// written is read by Debian's UEFIExtract too, when it is installed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <functional>

#include <fmt/core.h>

#include "tests/cli/run_tool.h"
#include "tools/common/file_io.h"
#include "tools/image/bytes.h"
#include "tools/image/descriptor.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/image/peim_input.h"
#include "tools/image/tests/board_image.h"
#include "tools/image/volume_build.h"

namespace {

using namespace pulsetrail;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string PE = PT_FIRMWARE_DIR "/pulsetrail.efi";
const std::string MAP = PT_FIRMWARE_DIR "/pulsetrail.map";

const Bytes &Board() {
  static const Bytes B = test::BuildBoardImage();
  return B;
}

// The board's nested (uncompressed) volume and the file holding it.
struct NestedPlace {
  uint64_t Volume = 0, HolderStart = 0, HolderEnd = 0;
};
NestedPlace Nested() {
  FlashImage I = ReadFlashImage(Board(), "board.bin");
  FoundFile F = FindOneFile(I, "NestedPeim");
  NestedPlace P;
  P.Volume = F.Volume->Offset;
  ForEachFile(I.Volumes, [&](const FileNode &Holder, const VolumeNode &) {
    if (Holder.Space == IMAGE_SPACE && Holder.Offset < P.Volume &&
        P.Volume < Holder.Offset + Holder.Size && Holder.Offset >= P.HolderStart) {
      P.HolderStart = Holder.Offset;
      P.HolderEnd = Holder.Offset + Holder.Size;
    }
  });
  return P;
}

// The board with its nested volume all but full: three more copies of
// pulsetrail (under other names) put there, so that one more needs the
// volume to grow.
Bytes FullNested() {
  static const Bytes B = [] {
    FlashImage I = ReadFlashImage(Board(), "board.bin");
    VolumeChoice Nested;
    Nested.Offset = FindOneFile(I, "NestedPeim").Volume->Offset;
    const Bytes Pe = ReadFile(PE);
    for (const char *Id : {"1", "2", "3"}) {
      PeimInput Filler = ReadPeimInput(
          Pe, PE, GuidFromText((std::string("5E1F0C2A-9B3D-4E77-8A11-6C2D3E4F5A6") + Id).c_str()),
          std::string("Filler") + Id);
      I = ReadFlashImage(InsertPeim(I, Filler, Nested).Image, "board.bin");
    }
    return I.Bytes;
  }();
  return B;
}

// The same, with the free space of the DXE volume holding the nested one
// taken by a raw file: the nested volume has nowhere to grow.
Bytes FullDxe() {
  Bytes B = FullNested();
  FlashImage I = ReadFlashImage(B, "board.bin");
  const VolumeNode &Dxe = I.Volumes[1];
  uint64_t At = Dxe.Offset + AlignUp(Dxe.FreeSpaceOffset, 8);
  uint64_t Size = Dxe.Offset + Dxe.Length - At;
  Bytes Raw = BuildFfsFile(GuidFromText("5E1F0C2A-9B3D-4E77-8A11-6C2D3E4F5A70"), FV_FILETYPE_RAW, 0,
                           {{EFI_SECTION_RAW, Bytes(Size - FFS_HEADER_SIZE - 4, 0x3C)}}, true);
  std::copy(Raw.begin(), Raw.end(), B.begin() + At);
  return B;
}

// The region register of the descriptor's region Index, set to cover
// [Base, End).
void SetRegion(Bytes &B, unsigned Index, uint64_t Base, uint64_t End) {
  uint64_t Table = ReadFlashDescriptor(B, "board")->RegionTableOffset;
  Put32(B, size_t(Table + 4 * Index), uint32_t(Base >> 12 | ((End - 1) >> 12) << 16));
}

void FixVolumeChecksum(Bytes &B, uint64_t At) {
  uint16_t Length = uint16_t(B[At + 48] | B[At + 49] << 8);
  Put16(B, size_t(At + 50), 0);
  Put16(B, size_t(At + 50), uint16_t(0x10000 - Sum16(B.data() + At, Length)));
}

class EditCases : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("pt-edit-cases-" + std::to_string(::getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string At(const std::string &Name) const { return (Dir / Name).string(); }
  fs::path Dir;
};

// What UEFIExtract says of Image, line by line.
std::vector<std::string> UefiExtractSays(const Bytes &Image, const fs::path &Work) {
  fs::path Copy = Work / "said" / "board.bin";
  fs::remove_all(Copy.parent_path());
  fs::create_directories(Copy.parent_path());
  WriteFileAtomic(Copy.string(), Image);
  std::string Command =
      "cd '" + Copy.parent_path().string() + "' && UEFIExtract board.bin report >said.txt 2>&1";
  (void)std::system(Command.c_str());
  std::vector<std::string> Lines;
  std::istringstream In(cli::Slurp(Copy.parent_path() / "said.txt"));
  for (std::string L; std::getline(In, L);) {
    if (!L.empty()) Lines.push_back(L);
  }
  return Lines;
}

// UEFIExtract reads the whole of an image written, descriptor and regions
// included, with nothing to say that it did not say of the input (the
// board's own odd sections, its erased ME region), and lists the files
// inspect lists there.
void ReadByUefiExtract(const Bytes &Input, const Bytes &Written, const fs::path &Work) {
  if (std::system("command -v UEFIExtract >/dev/null 2>&1") != 0) return;
  std::string Allow;
  for (const std::string &Line : UefiExtractSays(Input, Work)) {
    std::string Pattern;
    for (char C : Line) {
      if (!std::isalnum(static_cast<unsigned char>(C))) Pattern += '\\';
      Pattern += C;
    }
    Allow += " --allow '" + Pattern + "'";
  }
  std::string Image = (Work / "written.bin").string();
  WriteFileAtomic(Image, Written);
  std::string Command = "python3 '" PT_SOURCE_DIR
                        "/tests/uefiextract/uefiextract_check.py' "
                        "--pulsetrail '" PT_PULSETRAIL_BINARY "' --work '" +
                        (Work / "uefiextract").string() + "'" + Allow + " '" + Image + "' >'" +
                        (Work / "uefiextract.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(Command.c_str()), 0) << cli::Slurp(Work / "uefiextract.txt");
}

TEST_F(EditCases, EachCaseAsAUserMeetsIt) {
  const NestedPlace N = Nested();
  const std::string Out = At("out.bin");
  struct Case {
    const char *Name;
    std::function<Bytes()> Input;
    std::vector<std::string> Args;  // IMAGE and OUT stand for the input and output paths
    int Status;
    const char *Says;                   // in stdout or stderr
    uint64_t MayStart = 0, MayEnd = 0;  // the bytes the edit may change (none when equal)
  };
  auto Plain = [] { return Board(); };
  const Case Cases[] = {
      {"the default volume is the PEI core's",
       Plain,
       {"insert", "IMAGE", PE, "-o", "OUT"},
       0,
       "of volume 2 (address",
       test::BOARD_PEI_VOLUME,
       test::BOARD_PEI_VOLUME + test::BOARD_PEI_VOLUME_SIZE},
      {"a volume without PEI files, chosen: a warning",
       Plain,
       {"insert", "IMAGE", PE, "--volume", "0", "-o", "OUT"},
       0,
       "warning: volume 0 at offset 0xC00000 (address 0xFFC00000) holds no PEI files",
       test::BOARD_DATA_VOLUME,
       test::BOARD_DXE_VOLUME},
      {"a nested volume chosen by its offset",
       Plain,
       {"insert", "IMAGE", PE, "--volume", fmt::format("0x{:X}", N.Volume), "-o", "OUT"},
       0,
       "of the volume at offset",
       N.HolderStart,
       N.HolderEnd},
      {"a nested volume without the room grows, the files after the one holding it moved up",
       FullNested,
       {"insert", "IMAGE", PE, "--volume", fmt::format("0x{:X}", N.Volume), "-o", "OUT"},
       0,
       "the nested volume grew by 0x2000 bytes to take it, the file holding it too; 2 files after "
       "that moved 0x2000 bytes up",
       test::BOARD_DXE_VOLUME,
       test::BOARD_PEI_VOLUME},
      {"a file of a nested volume replaced by a bigger one elsewhere in it, grown",
       FullNested,
       {"replace", "IMAGE", PE, "--guid", GuidText(test::BOARD_NESTED_PEIM), "--name", "NestedPeim",
        "--move", "-o", "OUT"},
       0,
       "the nested volume grew by 0x2000 bytes",
       test::BOARD_DXE_VOLUME,
       test::BOARD_PEI_VOLUME},
      {"a nested volume that cannot grow: no room in the volume holding it",
       FullDxe,
       {"insert", "IMAGE", PE, "--volume", fmt::format("0x{:X}", N.Volume), "-o", "OUT"},
       1,
       "has no room and cannot grow: it needs 0x2000 bytes more, and volume 1 at offset 0xD00000 "
       "(address 0xFFD00000) has no free space after file"},
      {"a file of a nested volume removed",
       Plain,
       {"remove", "IMAGE", "NestedPeim", "-o", "OUT"},
       0,
       "is free space now",
       N.HolderStart,
       N.HolderEnd},
      {"a file of a compressed volume",
       Plain,
       {"remove", "IMAGE", "BoardDxe", "-o", "OUT"},
       1,
       "in LZMA-compressed data; pulsetrail removes no file of compressed content"},
      {"a truncated PEI volume",
       [] {
         Bytes B = Board();
         B.resize(test::BOARD_PEI_VOLUME + 0x80000);
         return B;
       },
       {"insert", "IMAGE", PE, "-o", "OUT"},
       1,
       "that volume is truncated by 0x80000 bytes"},
      {"damage elsewhere: the edit goes ahead and names it",
       [] {
         Bytes B = Board();
         B[test::BOARD_DATA_VOLUME + 0x200] ^= 0x5A;
         return B;
       },
       {"insert", "IMAGE", PE, "-o", "OUT"},
       0,
       "warning: the image has 1 problem outside what was written, left as they were",
       test::BOARD_PEI_VOLUME,
       test::BOARD_PEI_VOLUME + test::BOARD_PEI_VOLUME_SIZE},
      {"another region over the PEI volume",
       [] {
         Bytes B = Board();
         SetRegion(B, 4, test::BOARD_PEI_VOLUME, test::BOARD_SIZE);
         return B;
       },
       {"insert", "IMAGE", PE, "-o", "OUT"},
       1,
       "which the flash descriptor gives to the"},
      {"overlapping regions are damage",
       [] {
         Bytes B = Board();
         SetRegion(B, 4, test::BOARD_PEI_VOLUME, test::BOARD_SIZE);
         return B;
       },
       {"inspect", "IMAGE"},
       1,
       "overlaps region BIOS"},
      {"a block map that is not the volume's length",
       [] {
         Bytes B = Board();
         Put32(B, size_t(test::BOARD_PEI_VOLUME + 56),
               Get32(B, size_t(test::BOARD_PEI_VOLUME + 56)) - 1);
         FixVolumeChecksum(B, test::BOARD_PEI_VOLUME);
         return B;
       },
       {"inspect", "IMAGE"},
       1,
       "volume block map: its blocks add up to 0xFF000 bytes, but FvLength is 0x100000"},
      {"remove leaves one pad file over adjacent ones",
       Plain,
       {"remove", "IMAGE", "PlatformPei", "-o", "OUT"},
       0,
       "is free space now",
       test::BOARD_PEI_VOLUME,
       test::BOARD_PEI_VOLUME + test::BOARD_PEI_VOLUME_SIZE},
      {"emulate of a flash without pulsetrail lists what it could run",
       Plain,
       {"emulate", "--image", "IMAGE", "--mode", "s3"},
       1,
       "no pulsetrail module (file D9A5089A-0BB1-4F62-B976-971512537938) in it, so nothing runs "
       "unasked; give --file with one of the PEIMs it holds: NestedPeim "
       "(3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E004) at offset 0xD00328, PlatformPei"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    fs::remove(Out);
    const Bytes Input = C.Input();
    const std::string Image = At("board.bin");
    WriteFileAtomic(Image, Input);
    std::vector<std::string> Args;
    for (const std::string &A : C.Args) Args.push_back(A == "IMAGE" ? Image : A == "OUT" ? Out : A);
    cli::Outcome O = cli::RunTool(Args, Dir);
    ASSERT_TRUE(O.Exited);
    EXPECT_EQ(O.Status, C.Status) << O.Out << O.Err;
    EXPECT_NE((O.Out + O.Err).find(C.Says), std::string::npos) << O.Out << O.Err;
    if (C.Args[0] == "inspect" || C.Args[0] == "emulate") continue;
    if (C.Status != 0) {
      EXPECT_FALSE(fs::exists(Out));
      continue;
    }
    const Bytes Written = ReadFile(Out);
    ASSERT_EQ(Written.size(), Input.size());
    for (size_t K = 0; K < Input.size(); ++K) {
      if (K >= C.MayStart && K < C.MayEnd) continue;
      ASSERT_EQ(Written[K], Input[K])
          << "byte 0x" << std::hex << K << " outside 0x" << C.MayStart << "-0x" << C.MayEnd;
    }
    // The range it says it wrote starts and ends at the first and last
    // byte that differ.
    size_t First = 0, End = Input.size();
    while (First < End && Written[First] == Input[First]) ++First;
    while (End > First && Written[End - 1] == Input[End - 1]) --End;
    ASSERT_LT(First, End) << "nothing written";
    EXPECT_NE((O.Out + O.Err).find(fmt::format("bytes 0x{:X}-0x{:X} written", First, End - 1)),
              std::string::npos)
        << O.Out << O.Err;
    // Damage the input had stays; the edit adds none.
    int Damaged = ReadFlashImage(Input, Image).AllProblems().empty() ? 0 : 1;
    EXPECT_EQ(cli::RunTool({"inspect", Out}, Dir).Status, Damaged);
    ReadByUefiExtract(Input, Written, Dir);
  }
}

// Inserted into the nested volume, which grows to take it, the module reads
// back clean (to UEFIExtract too) and runs in place where it sits.
TEST_F(EditCases, ANestedInsertRunsInPlaceWhereItSits) {
  const NestedPlace N = Nested();
  std::string Image = At("board.bin"), Out = At("nested.bin");
  WriteFileAtomic(Image, FullNested());
  cli::Outcome O = cli::RunTool(
      {"insert", Image, PE, "--volume", fmt::format("0x{:X}", N.Volume), "-o", Out}, Dir);
  ASSERT_EQ(O.Status, 0) << O.Err;
  EXPECT_NE(O.Out.find("the nested volume grew by"), std::string::npos) << O.Out;
  ReadByUefiExtract(FullNested(), ReadFile(Out), Dir);
  FlashImage I = ReadFlashImage(ReadFile(Out), Out);
  EXPECT_TRUE(I.AllProblems().empty()) << I.AllProblems().front();
  FoundFile F = FindOneFile(I, "PulseTrail");
  EXPECT_EQ(F.Volume->Offset, N.Volume);
  EXPECT_GT(F.File->Offset, N.HolderStart);
  EXPECT_GT(F.File->Offset + F.File->Size, N.HolderEnd);  // in the part grown
  cli::Outcome Inspect = cli::RunTool({"inspect", Out}, Dir);
  EXPECT_EQ(Inspect.Status, 0) << Inspect.Err;
  cli::Outcome Run = cli::RunTool(
      {"emulate", "--image", Out, "--file", "PulseTrail", "--mode", "s3", "--map", MAP}, Dir);
  EXPECT_EQ(Run.Status, 0) << Run.Out << Run.Err;
  // The module runs where it sits: its image base is where the TE lies.
  const SectionNode *Te = nullptr;
  ForEachSection(F.File->Sections, [&](const SectionNode &S) {
    if (S.Type == EFI_SECTION_TE) Te = &S;
  });
  ASSERT_NE(Te, nullptr);
  ASSERT_NE(Te->Xip, nullptr);
  EXPECT_TRUE(Te->Xip->Checked && Te->Xip->Ok);
  EXPECT_EQ(Te->Xip->SitsAt, Te->Xip->RunsInPlaceAt);
  EXPECT_NE(Run.Out.find(fmt::format("{:08X}", Te->Xip->SitsAt).substr(0, 5)), std::string::npos)
      << Run.Out;
}

// A nested volume just under 16 MiB, full, in a 32 MiB FFS3 volume: growing
// it takes its section past the 3-byte size and its file past what an FFS2
// file holds. The section takes the extended size and the file the
// large-file header, each starting earlier (in bytes a RAW section and a pad
// file in front give up), so that the volume stays where it is.
TEST_F(EditCases, ANestedVolumePastSixteenMiBTakesTheLongerHeaders) {
  constexpr uint64_t INNER = 0xFFF000, OUTER = 32ull << 20;
  VolumeShape Inner;
  Inner.Size = INNER;
  VolumeBuilder N(Inner);
  Bytes Fill(INNER - 0x48 - FFS_HEADER_SIZE - 4 - 0x800, 0x5A);
  N.AddFile(BuildFfsFile(GuidFromText("5E1F0C2A-9B3D-4E77-8A11-6C2D3E4F5A80"), FV_FILETYPE_RAW, 0,
                         {{EFI_SECTION_RAW, Fill}}, true),
            "fill");
  // The holder's data on a 4 KiB boundary (a pad file in front), a RAW
  // section of 12 bytes, then the volume 16 bytes past the data.
  Bytes Holder = BuildFfsFile(
      GuidFromText("5E1F0C2A-9B3D-4E77-8A11-6C2D3E4F5A81"), FV_FILETYPE_FIRMWARE_VOLUME_IMAGE,
      0x1000, {{EFI_SECTION_RAW, Bytes(8, 0)}, {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, N.Finish()}},
      true);
  VolumeShape Outer;
  Outer.Ffs3 = true;
  Outer.Size = OUTER;
  Outer.Address = 0x100000000ull - OUTER;
  VolumeBuilder P(Outer);
  uint64_t HolderAt = P.AddFile(Holder, "holder");
  const Bytes Input = P.Finish();
  const uint64_t VolumeAt = HolderAt + FFS_HEADER_SIZE + 16;

  std::string Image = At("large.fv"), Out = At("large-out.fv");
  WriteFileAtomic(Image, Input);
  cli::Outcome O = cli::RunTool(
      {"insert", Image, PE, "--volume", fmt::format("0x{:X}", VolumeAt), "-o", Out}, Dir);
  ASSERT_EQ(O.Status, 0) << O.Out << O.Err;
  EXPECT_NE(O.Out.find("the nested volume grew by 0x1000 bytes"), std::string::npos) << O.Out;
  const Bytes Written = ReadFile(Out);
  FlashImage I = ReadFlashImage(Written, Out);
  ASSERT_TRUE(I.AllProblems().empty()) << I.AllProblems().front();
  const FileNode &Large = I.Volumes[0].Files[1];
  EXPECT_EQ(Large.Offset, HolderAt - 8);
  EXPECT_EQ(Large.HeaderSize, 32u);
  EXPECT_TRUE(Large.Attributes & FFS_ATTRIB_LARGE_FILE);
  EXPECT_EQ(Large.Size, Holder.size() + 8 + 0x1000);
  const SectionNode &Section = Large.Sections[1];
  EXPECT_EQ(Section.HeaderSize, 8u);
  ASSERT_EQ(Section.Volumes.size(), 1u);
  EXPECT_EQ(Section.Volumes[0].Offset, VolumeAt);
  EXPECT_EQ(Section.Volumes[0].Length, INNER + 0x1000);
  EXPECT_EQ(FindOneFile(I, "PulseTrail").Volume->Offset, VolumeAt);
  // Only the bytes from the pad's header to the holder's new end changed.
  for (uint64_t K = 0; K < Input.size(); ++K) {
    if (K >= I.Volumes[0].Files[0].Offset && K < VolumeAt + INNER + 0x1000) continue;
    ASSERT_EQ(Written[K], Input[K]) << "byte 0x" << std::hex << K;
  }
  EXPECT_EQ(cli::RunTool({"inspect", Out}, Dir).Status, 0);
  ReadByUefiExtract(Input, Written, Dir);
}

// extract writes pulsetrail's map beside what it writes, so that the
// module taken out runs with its symbols.
TEST_F(EditCases, ExtractWritesTheMapBeside) {
  std::string Image = At("board.bin"), Out = At("board-pt.bin");
  WriteFileAtomic(Image, Board());
  ASSERT_EQ(cli::RunTool({"insert", Image, PE, "-o", Out}, Dir).Status, 0);
  ASSERT_TRUE(fs::exists(At("board-pt.map")));
  cli::Outcome X = cli::RunTool({"extract", Out, "PulseTrail", "--te", "-o", At("pt.te")}, Dir);
  ASSERT_EQ(X.Status, 0) << X.Err;
  EXPECT_NE(X.Out.find("its map beside it"), std::string::npos) << X.Out;
  EXPECT_EQ(ReadFile(At("pt.map")), ReadFile(At("board-pt.map")));
  cli::Outcome Run = cli::RunTool({"emulate", "--image", At("pt.te"), "--mode", "s3"}, Dir);
  EXPECT_EQ(Run.Status, 0) << Run.Out << Run.Err;
}

// A module that sits where its header says it runs, but whose image base
// there is off its section alignment: emulate refuses it unless --base
// relocates it.
TEST_F(EditCases, EmulateRefusesAModuleOffItsSectionAlignment) {
  test::BoardOptions Hand;
  Hand.HandPlaced = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.ffs");
  uint64_t Placed = 0;
  Hand.HandPlacedAt = &Placed;
  Bytes B = test::BuildBoardImage(Hand);
  // Its TE header made to say it runs where it sits (relocations aside: it
  // is refused before it runs).
  uint64_t Te = Placed + SectionDataOffset(Hand.HandPlaced, EFI_SECTION_TE, "pulsetrail.ffs");
  uint16_t Stripped = uint16_t(B[Te + 6] | B[Te + 7] << 8);
  Put64(B, size_t(Te + 16), test::BOARD_BASE + Te + 40 - Stripped);
  uint32_t Size = uint32_t(B[Placed + 20] | B[Placed + 21] << 8 | B[Placed + 22] << 16);
  B[Placed + 17] = 0;
  B[Placed + 17] =
      uint8_t(0x100 - Sum8(B.data() + Placed + FFS_HEADER_SIZE, Size - FFS_HEADER_SIZE));
  std::string Image = At("misaligned.bin");
  WriteFileAtomic(Image, B);
  cli::Outcome O = cli::RunTool({"emulate", Image, "--mode", "s3", "--map", MAP}, Dir);
  EXPECT_EQ(O.Status, 1) << O.Out << O.Err;
  EXPECT_NE(O.Err.find("off its section alignment of 0x"), std::string::npos) << O.Err;
  EXPECT_EQ(O.Err.find("but was rebased to run at"), std::string::npos) << O.Err;
  cli::Outcome Inspect = cli::RunTool({"inspect", Image}, Dir);
  EXPECT_NE(Inspect.Out.find("off its section alignment"), std::string::npos);
}

}  // namespace
