// `pulsetrail insert/replace/remove/extract`, `inspect` and `emulate` on a
// whole board flash as a user runs them: the output written, the input
// untouched, damage and misplaced files ending in a non-zero status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/known_guids.h"
#include "tools/image/tests/board_image.h"
#include "tools/pulsetrail/commands.h"
#include "tools/trail/names.h"
#include "tools/trail/volume_names.h"

namespace pulsetrail {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Runs complete command lines in-process against board flash images built for each test. A helper
// parses the arguments through freshly registered subcommands and gathers status, captured output
// and error text into one record. The fixture gives each test its own temporary directory for
// boards and outputs. The tests chain commands, feeding the file one writes to the next, so a
// later step also checks the earlier one.
struct Outcome {
  int Status = 0;
  std::string Out;    // stdout
  std::string Error;  // what was thrown, as main prints it
};

// Runs "pulsetrail Args..." through the subcommands main registers.
Outcome Pulsetrail(std::vector<std::string> Args) {
  // A new App for each call keeps option values and counts of one run out of the next.
  CLI::App App;
  RegisterPackCommand(App);
  RegisterInspectCommand(App);
  RegisterEmulateCommand(App);
  RegisterTrailCommand(App);
  RegisterFlashCommands(App);
  std::reverse(Args.begin(), Args.end());  // CLI11 takes them last first
  Outcome O;
  ::testing::internal::CaptureStdout();
  try {
    App.parse(Args);
  } catch (const ExitStatus &E) {
    // A command that ends with its own status has printed its findings already, so Error stays
    // empty.
    O.Status = E.Code;
  } catch (const std::exception &E) {
    // Every other exception becomes 1 here, usage errors included, whereas main gives those
    // EXIT_USAGE. Tests therefore tell refusals apart by the message, not by the status.
    O.Status = 1;
    O.Error = E.what();
  }
  std::fflush(stdout);
  O.Out = ::testing::internal::GetCapturedStdout();
  return O;
}

class FlashCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("pt-flash-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(getpid()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string Write(const char *Name, const Bytes &B) const {
    std::string P = (Dir / Name).string();
    WriteFileAtomic(P, B);
    return P;
  }
  std::string Path(const char *Name) const { return (Dir / Name).string(); }
  fs::path Dir;
};

const std::string PE = PT_FIRMWARE_DIR "/pulsetrail.efi";

TEST_F(FlashCommand, InsertThenInspectAndRunTheResult) {
  std::string Board = Write("board.bin", test::BuildBoardImage());
  Bytes Before = ReadFile(Board);
  std::string Out = Path("board-pt.bin");
  Outcome I = Pulsetrail({"insert", Board, PE, "-o", Out});
  ASSERT_EQ(I.Status, 0) << I.Error;
  EXPECT_NE(I.Out.find("TE header at 0xFF"), std::string::npos) << I.Out;
  EXPECT_EQ(ReadFile(Board), Before);
  EXPECT_TRUE(fs::exists(Path("board-pt.map")));  // the module's map beside the output

  Outcome Inspect = Pulsetrail({"inspect", Out, "-v"});
  EXPECT_EQ(Inspect.Status, 0) << Inspect.Out;
  EXPECT_NE(Inspect.Out.find("ui_name: PulseTrail"), std::string::npos);
  EXPECT_NE(Inspect.Out.find("errors: 0"), std::string::npos);

  Outcome Emulated = Pulsetrail({"emulate", "--image", Out, "--mode", "s3"});
  EXPECT_EQ(Emulated.Status, 0) << Emulated.Error;
  EXPECT_NE(Emulated.Out.find("PD Reset"), std::string::npos) << Emulated.Out;

  // The trail reader names modules of every volume, nested ones included.
  NameTable Names;
  LoadVolumeNamesFile(Names, Out);
  std::string Listed;
  for (const auto &[Fingerprint, Modules] : Names.ByFingerprint) {
    for (const NamedModule &M : Modules) Listed += M.Name + " ";
  }
  for (const char *Name : {"PulseTrail", "BoardDxe", "NestedPeim", "MemoryInit"}) {
    EXPECT_NE(Listed.find(Name), std::string::npos) << Name << " in " << Listed;
  }

  // Extracted, the TE runs where inspect and insert say.
  Outcome X = Pulsetrail({"extract", Out, "PulseTrail", "--te", "-o", Path("pt.te")});
  EXPECT_EQ(X.Status, 0) << X.Error;
  EXPECT_TRUE(fs::exists(Path("pt.te")));
}

TEST_F(FlashCommand, RefusalsLeaveNoOutputAndSayWhy) {
  test::BoardOptions Tight;
  // Leaves 512 bytes free, so that the insert has to be refused for lack of room.
  Tight.PeiFreeSpace = 0x200;
  std::string Board = Write("tight.bin", test::BuildBoardImage(Tight));
  std::string Out = Path("out.bin");
  Outcome O = Pulsetrail({"insert", Board, PE, "-o", Out});
  EXPECT_EQ(O.Status, 1);
  // Position 0 means the message must begin with the board's path, not merely mention it.
  EXPECT_EQ(O.Error.find(Board + ": no room: "), 0u) << O.Error;
  EXPECT_EQ(O.Error.find('\n'), std::string::npos);
  EXPECT_FALSE(fs::exists(Out));
  // From 0xFF800000 only 0x800000 bytes, 8 MiB, remain below 4 GiB, and the board is expected to
  // run past that.
  O = Pulsetrail({"insert", Board, PE, "-o", Out, "--flash-base", "0xFF800000"});
  EXPECT_NE(O.Error.find("outside the 32-bit address space"), std::string::npos) << O.Error;
  O = Pulsetrail({"insert", Board, PE, "-o", Out, "--volume", "0x123"});
  EXPECT_NE(O.Error.find("no volume starts at offset 0x123"), std::string::npos) << O.Error;
  // Checked again after the last attempt, so it covers all three refusals.
  EXPECT_FALSE(fs::exists(Out));
}

TEST_F(FlashCommand, AHandPlacedFileIsFlaggedByInspectAndRefusedByEmulate) {
  test::BoardOptions Hand;
  Hand.HandPlaced = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.ffs");
  Bytes Image = test::BuildBoardImage(Hand);
  std::string Board = Write("hand.bin", Image);
  Outcome Inspect = Pulsetrail({"inspect", Board, "--json"});
  EXPECT_EQ(Inspect.Status, 1);
  EXPECT_NE(Inspect.Out.find("runs in place at 0xFFF00070 but sits at"), std::string::npos);

  Outcome Emulated = Pulsetrail(
      {"emulate", "--image", Board, "--mode", "s3", "--map", PT_FIRMWARE_DIR "/pulsetrail.map"});
  EXPECT_EQ(Emulated.Status, 1);
  EXPECT_NE(Emulated.Error.find("but was rebased to run at 0xFFF00070"), std::string::npos)
      << Emulated.Error;
  // A relocation asked for runs it.
  Emulated = Pulsetrail({"emulate", "--image", Board, "--mode", "s3", "--map",
                         PT_FIRMWARE_DIR "/pulsetrail.map", "--base", "0xFFF10070"});
  EXPECT_EQ(Emulated.Status, 0) << Emulated.Error;

  // replace puts it in place: the same file rebased where it lands.
  std::string Fixed = Path("fixed.bin");
  Outcome R =
      Pulsetrail({"replace", Board, PT_FIRMWARE_DIR "/pulsetrail.ffs", "-o", Fixed, "--move"});
  ASSERT_EQ(R.Status, 0) << R.Error;
  EXPECT_EQ(Pulsetrail({"inspect", Fixed}).Status, 0);
  EXPECT_EQ(Pulsetrail({"emulate", "--image", Fixed, "--mode", "s3", "--map",
                        PT_FIRMWARE_DIR "/pulsetrail.map"})
                .Status,
            0);
}

}  // namespace
}  // namespace pulsetrail
