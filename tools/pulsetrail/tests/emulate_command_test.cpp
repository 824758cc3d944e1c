// `pulsetrail emulate` as a user runs it: consecutive runs through a CMOS
// file behave as consecutive boots, the outputs say what happened, and bad
// options or files end in a one-line error.
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/common/output_file.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"
#include "tools/image/tests/board_image.h"
#include "tools/pulsetrail/commands.h"
#include "tools/trail/decode.h"

namespace pulsetrail {
namespace {

namespace fs = std::filesystem;

const std::string IMAGE = PT_FIRMWARE_DIR "/pulsetrail.fv";

// Runs "pulsetrail emulate Args..." and returns what it printed; Status
// receives the exit status it asked for. Throws what the command throws.
std::string Emulate(std::vector<std::string> Args, int *Status = nullptr) {
  CLI::App App;
  RegisterEmulateCommand(App);
  Args.insert(Args.begin(), "emulate");
  std::reverse(Args.begin(), Args.end());  // CLI11 takes them last first
  ::testing::internal::CaptureStdout();
  int Code = 0;
  try {
    App.parse(Args);
  } catch (const ExitStatus &E) {
    Code = E.Code;
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  if (Status != nullptr) {
    *Status = Code;
  } else {
    EXPECT_EQ(Code, 0);
  }
  return ::testing::internal::GetCapturedStdout();
}

class EmulateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("pt-emulate-" + std::to_string(::getpid()) + "-" +
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string File(const char *Name) const { return (Dir / Name).string(); }
  fs::path Dir;
};

TEST_F(EmulateCommand, CmosFileCarriesTheTrailFromRunToRun) {
  const std::string Cmos = File("cmos.bin");
  std::string Text = Emulate({"--image", IMAGE, "--cmos", Cmos});
  EXPECT_NE(Text.find("not there yet"), std::string::npos);
  std::vector<uint8_t> After = ReadFile(Cmos);
  ASSERT_EQ(After.size(), 256u);
  TrailReport R = DecodeTrail(After);
  EXPECT_TRUE(R.Initialised);
  EXPECT_EQ(R.Count, 3);  // the first boot set the trail up; three more were archived

  // A single resume with the CMOS carried is a boot like the default ones:
  // the PEI core's entry archives the record before it, so the trail moves
  // (the history being full, the count stays 3 and the newest archived boot
  // is the one the series ended with).
  Emulate({"--image", IMAGE, "--cmos", Cmos, "--mode", "s3", "--rtc", "2027-03-04 05:06"});
  std::vector<uint8_t> Resumed = ReadFile(Cmos);
  TrailReport AfterResume = DecodeTrail(Resumed);
  EXPECT_EQ(AfterResume.Count, 3);
  EXPECT_EQ(AfterResume.Archived.back().Fingerprint, R.Current.Fingerprint);
  EXPECT_EQ(AfterResume.Current.Month, 3u);
  EXPECT_EQ(AfterResume.Current.Minute, 6u);
  Emulate({"--image", IMAGE, "--cmos", Cmos, "--mode", "s4", "--rtc", "2027-03-04 05:07"});
  EXPECT_EQ(DecodeTrail(ReadFile(Cmos)).Archived.back().Fingerprint,
            AfterResume.Current.Fingerprint);

  // A second series on the full history: each of its four boots pushes the
  // oldest record out, so the three archived are again the last three boots
  // before the current one, and the count stays 3. The series being the same,
  // so is every register.
  Text = Emulate({"--image", IMAGE, "--cmos", Cmos});
  EXPECT_NE(Text.find("(loaded, saved back after the run)"), std::string::npos);
  EXPECT_EQ(ReadFile(Cmos), After);
}

TEST_F(EmulateCommand, DefaultRunShowsMessagesPulsesAndTrail) {
  std::string Text = Emulate({"--image", IMAGE, "--svg", File("pulse.svg")});
  for (const char *Expected :
       {"PEICORE.ENTRY([1E76AF80-9C3A-4D82-8904-99B1BE2CD561])\\r\\n", "message \"PD Reset\\r\\n\"",
        "0xE0D50680 <- 0x84000200", "0xE0D50680 <- 0x84000201", "high, untouched",
        "ms: at least the 188,400,000 ticks", "3 earlier boots kept", "4 boots"}) {
    EXPECT_NE(Text.find(Expected), std::string::npos) << Expected;
  }
  std::vector<uint8_t> Svg = ReadFile(File("pulse.svg"));
  std::string S(Svg.begin(), Svg.end());
  EXPECT_EQ(S.rfind("<svg", 0), 0u);
  EXPECT_NE(S.find("low 100.0"), std::string::npos);
  EXPECT_NE(S.find("</svg>"), std::string::npos);
}

TEST_F(EmulateCommand, FindsTheBuildsImageWithoutBeingTold) {
  std::string Text = Emulate({"--mode", "normal"});
  EXPECT_NE(Text.find("firmware/pulsetrail.fv"), std::string::npos) << Text;
  EXPECT_NE(Text.find("no hardware touched"), std::string::npos);
}

TEST_F(EmulateCommand, TraceListsEveryAccessWithItsInstruction) {
  std::string Text = Emulate({"--image", IMAGE, "--trace"});
  for (const char *Expected :
       {"GetBootMode -> mode 0x11, status 0x00000000", "CPUID leaf 0x15 -> EAX 0x2 EBX 0x9D",
        "(spinning with PAUSE)", "  rdtsc", "MMIO 0xE0D50680 <- 0x84000200 (4 bytes)",
        "OUT  port 0x70 <- 0x08", "IN   port 0x71 -> 0x12   RTC register 0x08",
        "OUT  port 0x73 <- 0x1E   extended CMOS 0xA0 = 0x1E", "out dx, al", "MmioWrite32"}) {
    EXPECT_NE(Text.find(Expected), std::string::npos) << Expected;
  }
}

TEST_F(EmulateCommand, JsonGivesEveryStepAndTheHold) {
  nlohmann::json J = nlohmann::json::parse(Emulate({"--image", IMAGE, "--json", "--trace"}));
  ASSERT_EQ(J["boots"].size(), 4u);
  EXPECT_TRUE(J["completed"].get<bool>());
  const auto &S3 = J["boots"][2]["steps"][2];
  EXPECT_EQ(S3["function"], "_ModuleEntryPoint");
  EXPECT_EQ(S3["messages"], nlohmann::json::array({"PD Reset\r\n"}));
  EXPECT_GE(S3["hold_ticks"].get<uint64_t>(), 188400000u);
  EXPECT_EQ(S3["pad_writes"].size(), 2u);
  EXPECT_GT(S3["events"].size(), 2u);
  EXPECT_EQ(J["boots"][0]["steps"][2].count("hold_ticks"), 0u);
  EXPECT_EQ(J["boots"][3]["trail"]["count"], 3);
}

// What the text says each message did to the trail, the JSON says too.
TEST_F(EmulateCommand, JsonCarriesTheRegistersEachMessageWrote) {
  std::string Text = Emulate({"--image", IMAGE});
  nlohmann::json J = nlohmann::json::parse(Emulate({"--image", IMAGE, "--json"}));
  const auto &First = J["boots"][0]["steps"][0];
  EXPECT_EQ(First["trail_effect"], "set up afresh, this entry -> slot 0");
  std::vector<std::string> Written = First["registers_written"];
  EXPECT_NE(std::find(Written.begin(), Written.end(), "0x98"), Written.end());
  size_t Checked = 0;
  for (const auto &Boot : J["boots"]) {
    for (const auto &Step : Boot["steps"]) {
      if (Step["function"] != "TrailDebugPrint") continue;
      std::string Effect = Step["trail_effect"], Regs = Step["registers_written_text"];
      std::string Line = "trail: " + (Effect.empty() ? "untouched" : Effect) + "; wrote " +
                         (Regs.empty() ? "nothing" : Regs);
      EXPECT_NE(Text.find(Line), std::string::npos) << Line;
      ++Checked;
    }
  }
  EXPECT_EQ(Checked, 12u);
}

// Statuses by the names the engine's tables give them, in and out.
TEST_F(EmulateCommand, StatusesGoByTheirNames) {
  std::string Text = Emulate({"--image", IMAGE, "--boot-mode-status", "EFI_DEVICE_ERROR"});
  EXPECT_NE(Text.find("GetBootMode fails with EFI_DEVICE_ERROR"), std::string::npos) << Text;
  nlohmann::json J = nlohmann::json::parse(
      Emulate({"--image", IMAGE, "--boot-mode-status", "0x80000007", "--json"}));
  EXPECT_EQ(J["boots"][0]["boot_mode_status"], "0x80000007");
  EXPECT_EQ(J["boots"][0]["boot_mode_status_name"], "EFI_DEVICE_ERROR");
  EXPECT_EQ(J["boots"][0]["steps"][0]["get_boot_mode"]["status_name"], "EFI_DEVICE_ERROR");
}

TEST_F(EmulateCommand, FaultOfAPatchedImageIsShownAndFailsTheRun) {
  // The TE image with its entry's first instruction replaced by a write to
  // the POST code port, and the map beside it under the new name.
  std::vector<uint8_t> Te = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.te");
  nlohmann::json Info = nlohmann::json::parse(Emulate({"--image", IMAGE, "--mode", "0", "--json"}));
  uint32_t Entry = std::stoul(Info["image"]["entry_address"].get<std::string>(), nullptr, 16);
  uint32_t Header = std::stoul(Info["image"]["te_header_address"].get<std::string>(), nullptr, 16);
  ASSERT_LT(Entry - Header + 2, Te.size());
  Te[Entry - Header] = 0xE6;  // out 0x80, al
  Te[Entry - Header + 1] = 0x80;
  WriteFileAtomic(File("patched.te"), Te);
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map", File("patched.map"));
  int Status = 0;
  std::string Text = Emulate({"--image", File("patched.te"), "--mode", "s3"}, &Status);
  EXPECT_EQ(Status, 1);
  EXPECT_NE(Text.find("FAULT: OUT of"), std::string::npos) << Text;
  EXPECT_NE(Text.find("to port 0x80, which this platform does not have"), std::string::npos);
  EXPECT_NE(Text.find("out 0x80, al"), std::string::npos);
  // Where, named from the map, and the registers at the fault.
  EXPECT_NE(Text.find(fmt::format("at 0x{:08X} _ModuleEntryPoint: out 0x80, al", Entry)),
            std::string::npos)
      << Text;
  for (const char *Register : {"EAX=", "EBX=", "ESP=", "EFLAGS="}) {
    EXPECT_NE(Text.find(Register), std::string::npos) << Register;
  }
  EXPECT_EQ(Text.find("PD reset asserted"), std::string::npos);
}

TEST_F(EmulateCommand, MessagesThatAreNotUtf8StayValidJsonAndKeepTheirBytes) {
  // The entry's message with a Latin-1 byte in it: "PD \xE9eset".
  std::vector<uint8_t> Te = ReadFile(PT_FIRMWARE_DIR "/pulsetrail.te");
  const std::string Text = "PD Reset";
  auto At = std::search(Te.begin(), Te.end(), Text.begin(), Text.end());
  ASSERT_NE(At, Te.end());
  At[3] = 0xE9;
  WriteFileAtomic(File("latin1.te"), Te);
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map", File("latin1.map"));
  nlohmann::json J =
      nlohmann::json::parse(Emulate({"--image", File("latin1.te"), "--mode", "s3", "--json"}));
  const nlohmann::json &Step = J["boots"][0]["steps"][0];
  EXPECT_EQ(Step["messages"][0],
            "PD \xC3\xA9"
            "eset\r\n");
  EXPECT_EQ(Step["messages_hex"][0], "504420E9657365740D0A");
}

// A PEI phase in which a module could not run for its damage, or whose
// volume has a damaged header or file list, ends with status 1 (damage
// found), never 0; the report is still given: the damaged module listed as
// not run, the damage in the volume named, and the sound module after it
// dispatched wherever the walk reaches it.
TEST_F(EmulateCommand, DispatchOfADamagedModuleFindsDamage) {
  const uint64_t Base = 0xFFFFE000, FirstFile = Base + 0x48;
  enum class Damage { None, Module, FileList, VolumeHeader };
  const struct {
    const char *Label;
    uint8_t DepexFirst;        // the first byte of the expression (TRUE END as built)
    uint8_t FileChecksumSlip;  // added to the data checksum left right
    uint8_t HeaderSlip;        // added to the first file's header checksum
    bool VolumeChecksum;       // the volume header's checksum broken
    bool Cut;                  // the volume's second half left out
    Damage Found;
    const char *Says;  // of the first module, or of the volume
  } Rows[] = {
      {"sound", DEPEX_TRUE, 0, 0, false, false, Damage::None, "returned"},
      {"depex malformed", DEPEX_AND, 0, 0, false, false, Damage::Module, "AND needs two values"},
      {"depex of an unknown opcode", 0x77, 0, 0, false, false, Damage::Module,
       "offset 0x64: dependency expression"},
      {"file checksum wrong", DEPEX_TRUE, 1, 0, false, false, Damage::Module,
       "IntegrityCheck.File"},
      // The first file's header no longer sums: it is no file of the
      // volume's list, and the walk goes on to the sound one.
      {"file list damaged", DEPEX_TRUE, 0, 1, false, false, Damage::FileList,
       "offset 0x58: FFS file IntegrityCheck.Header"},
      // Nothing of the volume can be trusted: an empty phase.
      {"volume header checksum wrong", DEPEX_TRUE, 0, 0, true, false, Damage::VolumeHeader,
       "offset 0x32: volume Checksum"},
      // Its FvLength reaches past the file: no volume is found in it.
      {"volume cut short", DEPEX_TRUE, 0, 0, false, true, Damage::VolumeHeader,
       "offset 0x0: a volume header here is refused: volume FvLength"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Label);
    std::vector<uint8_t> File =
        test::FixturePeimFile(GuidFromText("0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9"), "Damaged",
                              test::MakeTinyPe(7), FirstFile, true);
    // The expression is the first section's contents; the data checksum
    // follows the byte changed.
    File[FFS_HEADER_SIZE + 4] = R.DepexFirst;
    File[17] = uint8_t(File[17] - (R.DepexFirst - DEPEX_TRUE) + R.FileChecksumSlip);
    File[16] = uint8_t(File[16] + R.HeaderSlip);
    const uint64_t SecondFile = FirstFile + ((File.size() + 7) & ~size_t(7));
    const std::vector<uint8_t> Sound =
        test::FixturePeimFile(GuidFromText("0B1C2D3E-4F50-4617-8293-A4B5C6D7E8FA"), "Sound",
                              test::MakeTinyPe(8), SecondFile, true);
    std::vector<uint8_t> Volume = BuildFirmwareVolume({File, Sound}, nullptr);
    if (R.VolumeChecksum) Volume[50] ^= 0x01;
    if (R.Cut) Volume.resize(Volume.size() / 2);
    const std::string Path = (Dir / (std::string(R.Label) + ".fv")).string();
    WriteFileAtomic(Path, Volume);
    const int Expected = R.Found == Damage::None ? 0 : 1;
    int Status = -1;
    ::testing::internal::CaptureStderr();
    const std::string Text = Emulate({"--dispatch", "--image", Path}, &Status);
    const std::string Err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Status, Expected) << Text;
    EXPECT_NE(Text.find(R.Says), std::string::npos) << Text;
    // The damage said on stderr in one line, as a fault is.
    if (R.Found == Damage::None) {
      EXPECT_EQ(Err, "");
    } else {
      EXPECT_EQ(Err.rfind("pulsetrail emulate: damage found: ", 0), 0u) << Err;
      EXPECT_NE(Err.find(R.Says), std::string::npos) << Err;
      EXPECT_EQ(std::count(Err.begin(), Err.end(), '\n'), 1) << Err;
    }
    EXPECT_NE(Text.find("dispatch order"), std::string::npos) << Text;
    const nlohmann::json J =
        nlohmann::json::parse(Emulate({"--dispatch", "--image", Path, "--json"}, &Status));
    EXPECT_EQ(Status, Expected);
    const nlohmann::json &Ran = J["dispatched"];
    const nlohmann::json &VolumeDamage = J["image"]["damage"];
    if (R.Found == Damage::VolumeHeader) {
      EXPECT_TRUE(Ran.empty());
      EXPECT_TRUE(J["modules"].empty());
    } else {
      // The sound module ran whatever became of the other.
      ASSERT_FALSE(Ran.empty());
      EXPECT_EQ(Ran.back()["module"], "Sound");
      EXPECT_EQ(Ran.back()["end"], "returned");
    }
    switch (R.Found) {
      case Damage::None:
        EXPECT_EQ(Ran.size(), 2u);
        EXPECT_TRUE(J["not_dispatched"].empty());
        EXPECT_TRUE(VolumeDamage.empty());
        break;
      case Damage::Module: {
        EXPECT_EQ(Ran.size(), 1u);
        ASSERT_EQ(J["not_dispatched"].size(), 1u);
        EXPECT_EQ(J["not_dispatched"][0]["module"], "Damaged");
        const std::string Reason = J["not_dispatched"][0]["reason"];
        EXPECT_NE(Reason.find("malformed"), std::string::npos) << Reason;
        EXPECT_NE(Reason.find(R.Says), std::string::npos) << Reason;
        EXPECT_NE(J["modules"][0]["problem"].get<std::string>().find(R.Says), std::string::npos);
        EXPECT_TRUE(VolumeDamage.empty());
        break;
      }
      case Damage::FileList:
      case Damage::VolumeHeader:
        EXPECT_TRUE(J["not_dispatched"].empty());
        ASSERT_EQ(VolumeDamage.size(), 1u);
        // The text names the damage as a line, the JSON as a record of it.
        EXPECT_NE(Text.find("damaged     " + Path + ": " + R.Says), std::string::npos) << Text;
        EXPECT_EQ(VolumeDamage[0]["path"], Path);
        const uint64_t At = std::stoull(VolumeDamage[0]["offset"].get<std::string>(), nullptr, 16);
        const std::string Problem = VolumeDamage[0]["problem"];
        EXPECT_EQ(fmt::format("offset 0x{:X}: {}", At, Problem).rfind(R.Says, 0), 0u)
            << VolumeDamage[0];
        EXPECT_FALSE(VolumeDamage[0]["field"].is_null()) << VolumeDamage[0];
        break;
    }
  }
}

// --max-phase-instructions bounds the phase as a whole: pulsetrail's own
// entry (about 4,000 instructions), given far more per call, is stopped when
// the phase's budget is spent.
TEST_F(EmulateCommand, PhaseBudgetStopsTheWholePhase) {
  int Status = -1;
  const std::string Text = Emulate(
      {"--dispatch", IMAGE, "--max-instructions", "1000000", "--max-phase-instructions", "1000"},
      &Status);
  EXPECT_EQ(Status, 1);
  EXPECT_NE(Text.find("1,000,000 instructions per module entry or notification, 1,000 for the "
                      "whole phase"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("did not return before the phase's budget of 1,000 instructions ran out"),
            std::string::npos)
      << Text;
  const nlohmann::json J = nlohmann::json::parse(
      Emulate({"--dispatch", IMAGE, "--max-phase-instructions", "1000", "--json"}, &Status));
  EXPECT_EQ(J["phase_budget"], 1000);
  EXPECT_LE(J["phase_instructions"].get<uint64_t>(), 1000u);
}

TEST_F(EmulateCommand, BadInputEndsInAClearError) {
  {
    std::ofstream(File("short.bin"), std::ios::binary) << std::string(100, '\0');
    std::ofstream(File("junk.fv"), std::ios::binary) << "not a firmware image at all";
  }
  struct BadCase {
    std::vector<std::string> Args;
    const char *Message;
  } const Cases[] = {
      {{"--image", IMAGE, "--cmos", File("short.bin")}, "expected a 256-byte extended CMOS state"},
      {{"--image", IMAGE, "--mode", "s5x"}, "--mode s5x: expected a number"},
      {{"--image", IMAGE, "--cpuid15", "2,157"}, "expected EAX,EBX,ECX"},
      {{"--image", IMAGE, "--mode", "s3", "--rtc", "tomorrow"}, "expected \"YYYY-MM-DD HH:MM"},
      {{"--image", File("missing.fv")}, "missing.fv: no such file"},
      {{"--image", File("junk.fv")}, "junk.fv"},
      // Options are checked before the image is looked for.
      {{"--image", File("missing.fv"), "--mode", "s3", "--rtc", "noon"},
       "--rtc \"noon\": expected"},
      {{"--image", File("missing.fv"), "--base", "-18446744069415632776"},
       "--base -18446744069415632776: expected a 32-bit address"},
      {{"--image", File("missing.fv"), "--cpuid15", "2,157, 0"}, "no spaces around it"},
      {{"--image", File("missing.fv"), "--mode", "010"}, "a leading 0 does not make octal"},
      {{"--image", File("missing.fv"), "--pause-ticks", "0"},
       "--pause-ticks 0: expected a number from 1"},
      {{"--image", File("missing.fv"), "--pause-ticks", "0x10000000001"},
       "it is above 0x10000000000"},
      {{"--image", File("missing.fv"), "--boot-mode-status", "EFI_BROKEN"},
       "--boot-mode-status EFI_BROKEN: expected a status name"},
      {{"--image", File("missing.fv"), "--rtc", "2027-03-04 05:06"},
       "--rtc gives 1 time for 4 boots"},
      {{"--image", File("missing.fv"), "--mode", "s3", "--rtc", "2027-02-29 10:00"},
       "2027-02 has days 1-28, not 29"},
      {{"--image", File("missing.fv"), "--boots", "s3,s5"}, "--boots s5: expected"},
      {{"--image", File("missing.fv"), "--boots", "s3", "--mode", "s3"}, "give one of them"},
      {{"--image", ""}, "--image: the value is empty"},
      {{"--image", IMAGE, "--cmos", ""}, "--cmos: the value is empty"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Message);
    try {
      Emulate(C.Args);
      ADD_FAILURE() << "no error";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(C.Message), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find('\n'), std::string::npos) << E.what();
    }
  }
  // Nothing was written over the bad CMOS file.
  EXPECT_EQ(ReadFile(File("short.bin")).size(), 100u);
}

}  // namespace
}  // namespace pulsetrail
