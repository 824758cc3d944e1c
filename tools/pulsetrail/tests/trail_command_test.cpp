// `pulsetrail trail` end to end on files: the report people read, the JSON,
// the wording for damaged trails, and the inputs it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/common/error.h"
#include "tools/pulsetrail/trail_command.h"
#include "tools/trail/tests/trail_bank.h"

namespace pulsetrail {
namespace {

// Drives RunTrail on small files made in a scratch directory and checks the returned text, or the
// JSON parsed back from it, against exact words and values. The fixture creates the directory
// before a test and removes it afterwards, and its helpers return full paths that go straight into
// TrailOptions. Banks of registers come from the shared trail bank helpers, as whole 256-byte
// dumps, as the upper 128 bytes, or as contents for files that stand in for the kernel driver and
// the port device. Loops over cases rewrite the same dump file, so each run has to finish before
// the next write.
class TrailCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory;
    // tests within one process use the same path one after another.
    Dir_ = std::filesystem::temp_directory_path() / ("trail-command-" + std::to_string(::getpid()));
    std::filesystem::create_directories(Dir_);
  }
  // GoogleTest calls this after a failed ASSERT or a skip in the test body too, so the next test
  // starts with an empty directory.
  void TearDown() override { std::filesystem::remove_all(Dir_); }

  std::string Write(const std::string &Name, const std::string &Bytes) {
    std::string Path = (Dir_ / Name).string();
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file is closed before the caller gets the path.
    std::ofstream(Path, std::ios::binary).write(Bytes.data(), Bytes.size());
    return Path;
  }
  std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) {
    // The string is built from iterators and carries its own length, so zero bytes in a bank do
    // not cut the file short.
    return Write(Name, std::string(Bytes.begin(), Bytes.end()));
  }
  std::string Run(const TrailOptions &Options) { return RunTrail(Options); }

  std::filesystem::path Dir_;
};

// Compares the whole report, so any change to wording, spacing or order shows up here. The slots
// cover a named module, unnamed ones, and extra registers at 0x00, 0x5A and 0xFF.
TEST_F(TrailCommand, ReportsEveryRecordWithNames) {
  TrailOptions Options;
  Options.CmosFile = Write("cmos.bin", testing::HealthyTrail(3).Bytes());
  // The first eight digits of a GUID reappear as the first four fingerprint bytes, but the fifth
  // byte is not one of its digit pairs: 12345678-9ABC-... has to match 12 34 56 78 9C. Changing
  // the tail of a GUID here can therefore lose the match.
  Options.NamesFiles = {Write("names.txt",
                              "12345678-9ABC-DEF0-1122-334455667788 PulseTrailPei\n"
                              "0F1E2D3C-0000-0000-0000-00000000006C PlatformPei\n")};
  std::string Expected =
      "Boot trail from " + Options.CmosFile +
      " (256-byte dump of the extended CMOS bank, register = offset)\n"
      "Trail: initialised\n"
      "Names: 2 from " +
      Options.NamesFiles[0] +
      " (names file)\n"
      "The boot before this one ended after entering the module with fingerprint FE DC BA 98 03 "
      "(no known module has it) at 12/24 00:00 (slot 3, the newest archived boot): if that boot "
      "hung, this is where.\n"
      "\n"
      "Current boot, last module entered (fingerprint, month/day hour:minute, extra register):\n"
      "  slot 0  12 34 56 78 9C  12/25 14:37  extra 0x00\n"
      "          PulseTrailPei  12345678-9ABC-DEF0-1122-334455667788\n"
      "\n"
      "Archived boots, oldest first (3):\n"
      "  slot 1  A1 B2 C3 D4 01  12/22 08:05  extra 0x5A\n"
      "          no known module has this fingerprint\n"
      "  slot 2  0F 1E 2D 3C 02  12/23 23:59  extra 0x00\n"
      "          PlatformPei  0F1E2D3C-0000-0000-0000-00000000006C\n"
      "  slot 3  FE DC BA 98 03  12/24 00:00  extra 0xFF\n"
      "          no known module has this fingerprint\n"
      "\n"
      "extra: the ninth register of each slot (0xCF, 0xDF, 0xEF, 0xFF for slots 0-3). The module "
      "never puts a value of its own there: it clears slot 0's when the trail starts and carries "
      "it into the history with the rest of the slot, so anything but 0x00 was written by other "
      "firmware.\n";
  EXPECT_EQ(Run(Options), Expected);
}

// Uses the 128-byte form of the bank, so it also checks that register numbers are worked out from
// the dump's size: the same slots must come out although offset 0 is now register 0x80.
TEST_F(TrailCommand, JsonCarriesTheSameRecords) {
  TrailOptions Options;
  Options.CmosFile = Write("upper.bin", testing::HealthyTrail(2).Upper128());
  Options.Json = true;
  nlohmann::json J = nlohmann::json::parse(Run(Options));
  EXPECT_EQ(J["source"], "upper-128");
  EXPECT_EQ(J["origin"], Options.CmosFile);
  EXPECT_EQ(J["initialised"], true);
  EXPECT_EQ(J["count"], 2);
  EXPECT_EQ(J["current"]["fingerprint"], "12 34 56 78 9C");
  EXPECT_EQ(J["current"]["time"], "12/25 14:37");
  // The raw bytes behind 12/25 14:37. 0x0C is month 12; 0xCB is day 25 shifted left by 3 plus the
  // hour's upper bits, 3; 0xA5 holds the hour's lower two bits, 2, above minute 37. The hour is 3
  // * 4 + 2 = 14.
  EXPECT_EQ(J["current"]["time_registers"], nlohmann::json::array({"0x0C", "0xCB", "0xA5"}));
  // Has to stop the test on a mismatch: indexing a non-const nlohmann array past its end adds
  // nulls, so the checks below would grow the array instead of reporting a missing record.
  ASSERT_EQ(J["archived"].size(), 2u);
  EXPECT_EQ(J["archived"][0]["slot"], 1);
  EXPECT_EQ(J["archived"][0]["extra"], "0x5A");
  EXPECT_EQ(J["archived"][1]["hour"], 23);
  // Without a names file the key is left out altogether, which lets a reader tell "no names asked
  // for" from "no module matched".
  EXPECT_FALSE(J["current"].contains("names"));
}

// A names file in Latin-1 with a terminal escape in a name: the text shows
// the escape as '?', the JSON stays valid UTF-8.
TEST_F(TrailCommand, NamesOfAnyEncodingNeitherBreakJsonNorReachTheTerminal) {
  TrailOptions Options;
  Options.CmosFile = Write("cmos.bin", testing::HealthyTrail(0).Bytes());
  Options.NamesFiles = {
      Write("names.txt", std::string("12345678-9ABC-DEF0-1122-334455667788 Caf\xE9\x1B[2J\n"))};
  std::string Text = Run(Options);
  // Only the escape byte 0x1B is replaced in the text; 0xE9 passes through as it came from the
  // file.
  EXPECT_NE(Text.find("          Caf\xE9?[2J  12345678-9ABC-DEF0-1122-334455667788\n"),
            std::string::npos)
      << Text;
  Options.Json = true;
  nlohmann::json J = nlohmann::json::parse(Run(Options));
  // Read as Latin-1 where it is not UTF-8 (0xE9 is U+00E9), the bytes beside it.
  EXPECT_EQ(J["current"]["names"][0]["name"], "Caf\xC3\xA9\x1B[2J");
  // The hex form keeps the file's own bytes, E9 included, where the name above had to be converted
  // to UTF-8 and now has C3 A9 in its place.
  EXPECT_EQ(J["current"]["names"][0]["name_hex"], "436166E91B5B324A");
}

// Each case lists fragments that must all appear somewhere in the report; their order is not
// checked. In "hour 24" the bytes CE 3B give the hour as 6 * 4 + 0 = 24 and the minute as 59, so
// the time is still printed but marked impossible.
TEST_F(TrailCommand, DamagedTrailsAreSaidPlainly) {
  const struct {
    const char *Name;
    testing::Bank256 Bank;
    bool Upper128;  // dump only registers 0x80-0xFF
    std::vector<std::string> Lines;
  } Cases[] = {
      {"cleared",
       testing::Bank256{},
       true,
       {"128-byte", "Trail: not initialised (register 0x98 holds 0x00)",
        "untrusted: the trail is not initialised",
        "impossible time, shown raw: month 0, day 0 (registers 00 00 00)", "Archived boots: none"}},
      {"count 9",
       testing::HealthyTrail(9),
       false,
       {"the count register 0x99 holds 9 (at most 3 expected); showing the three slots",
        "  slot 3  FE DC BA 98 03", "untrusted: the count register is out of range"}},
      {"odd flag",
       testing::HealthyTrail(0).Set(0x98, 0x80),
       false,
       {"Trail: initialised (register 0x98 holds 0x80, where the module writes 0x01)"}},
      {"hour 24",
       testing::HealthyTrail(0).RawTime(0, 12, (25 << 3) | 6, 0x3B),
       false,
       {"  slot 0  12 34 56 78 9C  12/25 24:59  extra 0x00",
        "impossible time, shown raw: hour 24 (registers 0C CE 3B)"}},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TrailOptions Options;
    // Both forms go to the same file name, so the decoder has nothing but the length, 128 or 256
    // bytes, to tell them apart.
    Options.CmosFile = Write("dump.bin", Case.Upper128 ? Case.Bank.Upper128() : Case.Bank.Bytes());
    std::string Text = Run(Options);
    for (const auto &Line : Case.Lines) {
      EXPECT_NE(Text.find(Line), std::string::npos) << "missing: " << Line << "\n" << Text;
    }
  }
}

// A plain file in place of /dev/port answers every data read with its byte
// 0x73; the saved dump holds exactly what was read.
TEST_F(TrailCommand, LiveReadCanBeSavedAsADump) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the live read refuses to run without root";
  }
  // The file's offsets stand for port numbers, so 0x80 bytes are enough to reach 0x72 and 0x73. A
  // plain file does not act on an index write, which is why each register reads as 0x01.
  std::vector<uint8_t> Ports(0x80, 0);
  Ports[0x73] = 0x01;
  TrailOptions Options;
  Options.Live = true;
  // A driver file that does not exist forces the fall back to the port device, and gives the "not
  // present" reason checked below.
  Options.Sources.DriverFiles = {(Dir_ / "no-driver").string()};
  Options.Sources.PortDevice = Write("port", Ports);
  Options.SaveFile = (Dir_ / "saved.bin").string();
  std::string Text = Run(Options);
  EXPECT_NE(Text.find("live extended CMOS registers, ports 0x72/0x73"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Read through " + Options.Sources.PortDevice +
                      "; the kernel's CMOS driver not used: not present"),
            std::string::npos)
      << Text;
  EXPECT_NE(Text.find("Registers 0x80-0xFF saved to " + Options.SaveFile), std::string::npos)
      << Text;
  EXPECT_EQ(std::filesystem::file_size(Options.SaveFile), 128u);

  // Feeds the saved file back in as an ordinary dump. With 0x01 in all registers the flag at 0x98
  // says initialised, the count at 0x99 is 1, and the fingerprint is five times 01.
  TrailOptions Again;
  Again.CmosFile = Options.SaveFile;
  Again.Json = true;
  nlohmann::json J = nlohmann::json::parse(Run(Again));
  EXPECT_EQ(J["source"], "upper-128");
  EXPECT_EQ(J["count"], 1);
  EXPECT_EQ(J["current"]["fingerprint"], "01 01 01 01 01");
}

// --save - puts the 128 registers read on standard output, alone, and
// sends the report to stderr; a dump read from a file never does.
TEST_F(TrailCommand, LiveDumpCanGoToStandardOutput) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the live read refuses to run without root";
  }
  std::vector<uint8_t> Ports(0x80, 0);
  Ports[0x73] = 0x5A;
  TrailOptions Options;
  Options.Live = true;
  Options.Sources.DriverFiles = {(Dir_ / "no-driver").string()};
  Options.Sources.PortDevice = Write("port", Ports);
  Options.SaveFile = "-";
  ::testing::internal::CaptureStdout();
  std::string Text = Run(Options);
  const std::string Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Out, std::string(128, '\x5A'));
  EXPECT_TRUE(TrailReportToStderr(Options));
  EXPECT_NE(Text.find("Registers 0x80-0xFF written to standard output"), std::string::npos) << Text;
  EXPECT_FALSE(std::filesystem::exists("-"));

  TrailOptions FromFile;
  FromFile.CmosFile = Write("cmos.bin", testing::HealthyTrail(1).Bytes());
  EXPECT_FALSE(TrailReportToStderr(FromFile));
}

// The sentence about the boot before this one, for the trails a person
// meets, in text and JSON.
TEST_F(TrailCommand, SaysWhichBootIsTheOneBeforeThisOne) {
  std::string Names = Write("names.txt",
                            "0F1E2D3C-0000-0000-0000-00000000006C PlatformPei\n"
                            "# a comment\n"
                            "FEDCBA98-0000-0000-0000-0000000000D7 S3Resume\n");
  // The newest archived boot sits in the slot numbered by the count, up to 3: a count of 2 means
  // slot 2, while the out-of-range 7 still means slot 3 but with a warning.
  const struct {
    const char *Name;
    testing::Bank256 Bank;
    std::string Line;
    int Slot;  // in the JSON; 0: null
  } Cases[] = {
      {"two archived", testing::HealthyTrail(2),
       "The boot before this one ended after entering PlatformPei at 12/23 23:59 (slot 2, the "
       "newest archived boot)",
       2},
      {"full history", testing::HealthyTrail(3),
       "The boot before this one ended after entering S3Resume at 12/24 00:00 (slot 3", 3},
      {"count out of range", testing::HealthyTrail(7),
       "(slot 3, the newest archived boot): if that boot hung, this is "
       "where.\nThat record is untrusted (see below).",
       3},
      {"none archived", testing::HealthyTrail(0),
       "No earlier boot is recorded (register 0x99 holds 0): the trail began with the current "
       "boot.",
       0},
      {"not initialised", testing::HealthyTrail(2).Set(0x98, 0),
       "No boot is recorded: the trail is not initialised.", 0},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TrailOptions Options;
    Options.CmosFile = Write("cmos.bin", Case.Bank.Bytes());
    Options.NamesFiles = {Names};
    std::string Text = Run(Options);
    // The names file has three lines and the count is 2, because the comment line is not a name.
    EXPECT_NE(Text.find("Names: 2 from " + Names + " (names file)\n"), std::string::npos) << Text;
    EXPECT_NE(Text.find(Case.Line), std::string::npos) << Text;
    Options.Json = true;
    nlohmann::json J = nlohmann::json::parse(Run(Options));
    // The expected value is assembled as JSON text with the path pasted in unescaped, which works
    // as long as the temporary directory's path has no quote or backslash.
    EXPECT_EQ(J["names_loaded"], nlohmann::json::parse(R"([{"path": ")" + Names +
                                                       R"(", "kind": "names file", "count": 2}])"));
    if (Case.Slot == 0) {
      EXPECT_TRUE(J["previous_boot"].is_null());
    } else {
      EXPECT_EQ(J["previous_boot"]["slot"], Case.Slot);
      // Archived boots are listed oldest first, so the last one must be the same record as the
      // previous boot.
      EXPECT_EQ(J["previous_boot"]["record"], J["archived"].back());
    }
    // The extra registers lie 0x10 apart: slot 0 has 0xCF and slot 1, the oldest archived boot,
    // has 0xDF.
    EXPECT_EQ(
        J["archived"].empty() ? J["current"]["extra_register"] : J["archived"][0]["extra_register"],
        J["archived"].empty() ? "0xCF" : "0xDF");
  }
}

// The live read through a stand-in of the kernel's driver file reports
// what the dump of the same bank reports, apart from where it came from.
TEST_F(TrailCommand, LiveThroughTheDriverReadsLikeTheDump) {
  testing::Bank256 Bank = testing::HealthyTrail(3);
  // The driver's file starts at its first register, not at register 0, so the bank has to be cut
  // there for file offsets and registers to line up.
  std::vector<uint8_t> Driver(Bank.Registers.begin() + CMOS_DRIVER_FIRST_REGISTER,
                              Bank.Registers.end());
  TrailOptions Live;
  Live.Live = true;
  Live.Sources.DriverFiles = {Write("nvmem", Driver)};
  // Names a port device that does not exist, so the run can only succeed through the driver file.
  // Unlike the port test, this one is not skipped without root.
  Live.Sources.PortDevice = (Dir_ / "no-port").string();
  TrailOptions Dump;
  Dump.CmosFile = Write("cmos.bin", Bank.Bytes());
  std::string FromLive = Run(Live);
  std::string FromDump = Run(Dump);
  EXPECT_NE(FromLive.find("Read through the kernel's CMOS driver; " + Live.Sources.PortDevice +
                          " not used"),
            std::string::npos)
      << FromLive;
  // substr throws std::out_of_range when given npos, so the marker is checked first.
  ASSERT_NE(FromLive.find("Trail:"), std::string::npos);
  // What comes before "Trail:" names the source and must differ; from there on both reports have
  // to be identical.
  EXPECT_EQ(FromLive.substr(FromLive.find("Trail:")), FromDump.substr(FromDump.find("Trail:")));
}

// Each case has one thing wrong and otherwise usable input, so the message can be tied to that one
// mistake. The 200-byte dump is reported at offset 0xC8, which is 200, the point where its data
// runs out.
TEST_F(TrailCommand, RefusesWhatItCannotDecode) {
  std::string Good = Write("good.bin", testing::HealthyTrail(0).Bytes());
  std::string Short = Write("short.bin", std::vector<uint8_t>(200, 0));
  std::string BadNames = Write("bad.txt", std::string("12345678 Foo\n"));
  // Builds options with defaults for the fields a case does not care about, so each row shows just
  // what matters to it.
  auto Options = [](std::string Cmos, bool Live = false, std::vector<std::string> Names = {},
                    std::string Save = "") {
    TrailOptions O;
    O.CmosFile = std::move(Cmos);
    O.Live = Live;
    O.NamesFiles = std::move(Names);
    O.SaveFile = std::move(Save);
    return O;
  };
  const struct {
    const char *Name;
    TrailOptions Options;
    std::string Message;
  } Cases[] = {
      {"no source", Options(""), "give a CMOS dump to read (pulsetrail trail DUMP) or --live"},
      {"both sources", Options(Good, true), "give either a CMOS dump or --live, not both"},
      {"missing dump", Options(Good + ".gone"), Good + ".gone: no such file"},
      {"short dump", Options(Short), Short + ": offset 0xC8: the dump ends after 200 bytes"},
      {"bad names", Options(Good, false, {BadNames}),
       BadNames + ": offset 0x0: line 1: expected a GUID"},
      {"save from a dump", Options(Good, false, {}, "out.bin"),
       "--save keeps the live registers and needs --live"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      Run(Case.Options);
      // Reached only when the run did not throw. Any exception that is not an Error passes the
      // handler below and fails the test through GoogleTest.
      ADD_FAILURE() << "accepted";
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
    }
  }
}

}  // namespace
}  // namespace pulsetrail
