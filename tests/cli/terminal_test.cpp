// The program at a terminal and in a pipeline: a fault or a hang said in
// one line on standard error, "-" for standard input and output, box
// drawing only where the locale shows it.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Result {
  int Status = -1;
  std::string Out, Err;
};

std::string Slurp(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("pt-terminal-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }

  // The program with Args (quoted for the shell), standard input from In
  // ("" for /dev/null), under Env ("LANG=C" and the like).
  Result Program(const std::vector<std::string> &Args, const std::string &In = "",
                 const std::string &Env = "") {
    std::string Command = Env + " '" + std::string(PT_PULSETRAIL_BINARY) + "'";
    for (const std::string &A : Args) Command += " '" + A + "'";
    Command += " < '" + (In.empty() ? std::string("/dev/null") : In) + "' > '" +
               (Dir / "out").string() + "' 2> '" + (Dir / "err").string() + "'";
    Result R;
    int Wait = std::system(Command.c_str());
    R.Status = WIFEXITED(Wait) ? WEXITSTATUS(Wait) : -1;
    R.Out = Slurp(Dir / "out");
    R.Err = Slurp(Dir / "err");
    return R;
  }

  fs::path Dir;
  const std::string Firmware = PT_FIRMWARE_DIR;
};

size_t LineCount(const std::string &T) { return size_t(std::count(T.begin(), T.end(), '\n')); }

// A run that faults or hangs ends with status 1 and one line on stderr
// naming where it stopped, whatever the report on stdout holds.
TEST_F(Terminal, AFaultOrAHangIsOneLineOnStderr) {
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    const char *Says;
  } Cases[] = {
      {"one module out of instructions",
       {"emulate", Firmware + "/pulsetrail.fv", "--max-instructions", "500"},
       "pulsetrail emulate: cold boot: TrailDebugPrint: hung: "},
      {"a PEIM of a dispatch that hangs",
       {"emulate", "--dispatch", PT_PEIMS_HANG_FV, "--port", "0x80=post", "--port", "0x3F8=uart",
        "--max-instructions", "100000"},
       "pulsetrail emulate: hang: HUNG: "},
      {"the same with --json",
       {"emulate", "--dispatch", PT_PEIMS_HANG_FV, "--port", "0x80=post", "--port", "0x3F8=uart",
        "--max-instructions", "100000", "--json"},
       "pulsetrail emulate: hang: HUNG: "},
      {"the image after the repeated device options, each taking its one value",
       {"emulate", "--dispatch", "--port", "0x80=post", "--port", "0x3F8=uart", "--mmio",
        "0xFED00000,0x1000=log", "--pci", "00:1F.0=log", "--max-instructions", "100000",
        PT_PEIMS_HANG_FV},
       "pulsetrail emulate: hang: HUNG: "},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Result R = Program(C.Args);
    EXPECT_EQ(R.Status, 1) << R.Err;
    EXPECT_EQ(R.Err.rfind(C.Says, 0), 0u) << R.Err;
    EXPECT_EQ(LineCount(R.Err), 1u) << R.Err;
    EXPECT_FALSE(R.Out.empty());
  }
}

// "-" reads standard input where a file is read and writes standard output
// where one is written; the report then goes to stderr, so that stdout
// holds the bytes alone.
TEST_F(Terminal, DashIsStandardInputAndOutput) {
  const std::string Ffs = Firmware + "/pulsetrail.ffs", Fv = Firmware + "/pulsetrail.fv";
  const std::string Extracted = (Dir / "x.ffs").string();
  ASSERT_EQ(Program({"extract", Fv, "PulseTrail", "-o", Extracted}).Status, 0);

  Result Inspect = Program({"inspect", "-"}, Ffs);
  EXPECT_EQ(Inspect.Status, 0) << Inspect.Err;
  EXPECT_NE(Inspect.Out.find("PulseTrail"), std::string::npos) << Inspect.Out;

  Result Extract = Program({"extract", "-", "PulseTrail", "-o", "-"}, Fv);
  EXPECT_EQ(Extract.Status, 0) << Extract.Err;
  EXPECT_EQ(Extract.Out, Slurp(Extracted));
  EXPECT_NE(Extract.Err.find("pulsetrail extract: PulseTrail file of - -> -"), std::string::npos)
      << Extract.Err;

  Result Both = Program({"pack", Firmware + "/pulsetrail.efi", "--te", "-", "--ffs", "-"});
  EXPECT_EQ(Both.Status, 1);
  EXPECT_NE(Both.Err.find("both name standard output"), std::string::npos) << Both.Err;
  EXPECT_TRUE(Both.Out.empty());

  const std::string Cmos = (Dir / "cmos.bin").string();
  ASSERT_EQ(Program({"emulate", Fv, "--cmos", Cmos}).Status, 0);
  Result Trail = Program({"trail", "-"}, Cmos);
  EXPECT_EQ(Trail.Status, 0) << Trail.Err;
  // The same report as of the file, the dump named "-".
  std::string FromFile = Program({"trail", Cmos}).Out;
  for (size_t At; (At = FromFile.find(Cmos)) != std::string::npos;)
    FromFile.replace(At, Cmos.size(), "-");
  EXPECT_EQ(Trail.Out, FromFile);
}

// The CMOS state is read before a run and written back after it: standard
// input and output cannot be that one file, so "-" is a usage error.
TEST_F(Terminal, CmosStateIsNeverAStream) {
  const std::string Fv = Firmware + "/pulsetrail.fv";
  const struct {
    const char *Name;
    std::vector<std::string> Args;
  } Cases[] = {
      {"boots", {"emulate", Fv, "--cmos", "-"}},
      {"one entry", {"emulate", Fv, "--mode", "s3", "--cmos", "-"}},
      {"a PEI phase", {"emulate", "--dispatch", PT_PEIMS_HANG_FV, "--cmos", "-"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Result R = Program(C.Args, Fv);
    EXPECT_EQ(R.Status, 2) << R.Err;
    EXPECT_NE(R.Err.find("--cmos -: the CMOS state is loaded before the run and saved back"),
              std::string::npos)
        << R.Err;
    EXPECT_TRUE(R.Out.empty()) << R.Out;
  }
}

std::vector<std::string> Lines(const std::string &T) {
  std::vector<std::string> Out;
  std::istringstream In(T);
  for (std::string L; std::getline(In, L);) Out.push_back(L);
  return Out;
}

// The reports of emulate and trail follow COLUMNS: below 80 a message row
// is cut to the width, what a message did to the trail wrapped, the
// waveform drawn narrower and the trail's sentences wrapped; at 80 and wider the layout is the one
// of 80 columns.
TEST_F(Terminal, ReportsFitTheTerminalWidth) {
  const std::string Fv = Firmware + "/pulsetrail.fv", Cmos = (Dir / "cmos.bin").string();
  ASSERT_EQ(Program({"emulate", Fv, "--cmos", Cmos, "--quiet"}).Status, 0);
  const std::string Whole =
      "TrailDebugPrint \"PEICORE.ENTRY([1E76AF80-9C3A-4D82-8904-99B1BE2CD561])\\r\\n\"";
  const struct {
    size_t Columns;
    bool Narrow;
  } Cases[] = {{60, true}, {80, false}, {200, false}};
  std::string At80Emulate, At80Trail;
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Columns);
    const std::string Env = "LANG=C LC_ALL= COLUMNS=" + std::to_string(C.Columns);
    Result Run = Program({"emulate", Fv, "--quiet"}, "", Env);
    Result Trail = Program({"trail", Cmos}, "", Env);
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    ASSERT_EQ(Trail.Status, 0) << Trail.Err;
    // The closing summary says how long the host took.
    std::string Emulated = Run.Out.substr(0, Run.Out.rfind("\n4 boots"));
    // The rows of messages and the drawing of the line.
    for (const std::string &L : Lines(Emulated)) {
      const bool Fitted = L.find("TrailDebugPrint \"") != std::string::npos ||
                          L.find("message \"") != std::string::npos ||
                          L.find("    trail: ") != std::string::npos ||
                          L.find("    PD reset --") == 0 || L.find("+---") != std::string::npos ||
                          L.find(" low for ") != std::string::npos;
      if (C.Narrow && Fitted) EXPECT_LE(L.size(), C.Columns) << L;
    }
    if (C.Narrow) {
      EXPECT_EQ(Emulated.find(Whole), std::string::npos);
      EXPECT_NE(Emulated.find("TrailDebugPrint \"PEICORE.ENTRY"), std::string::npos) << Emulated;
      EXPECT_NE(Emulated.find("...\n"), std::string::npos) << Emulated;
      EXPECT_NE(Emulated.find("ms:\n"), std::string::npos) << Emulated;
      EXPECT_NE(Emulated.find("trail: set up afresh, this\n"), std::string::npos) << Emulated;
      for (const std::string &L : Lines(Trail.Out)) EXPECT_LE(L.size(), C.Columns) << L;
      // Wrapped, not cut: every word is still there.
      std::string Joined = Trail.Out;
      std::replace(Joined.begin(), Joined.end(), '\n', ' ');
      EXPECT_NE(Joined.find("with the rest of the slot, so anything but 0x00 was written by other "
                            "firmware."),
                std::string::npos)
          << Trail.Out;
    } else {
      EXPECT_NE(Emulated.find(Whole), std::string::npos) << Emulated;
      EXPECT_NE(Emulated.find("ms: at least the"), std::string::npos) << Emulated;
      if (At80Emulate.empty()) {
        At80Emulate = Emulated;
        At80Trail = Trail.Out;
      } else {
        EXPECT_EQ(Emulated, At80Emulate);
        EXPECT_EQ(Trail.Out, At80Trail);
      }
    }
  }
}

// The dispatch report as well: below 80 columns every line fits (the rows of
// messages cut, every other line wrapped at its words, a word longer than
// the width alone on its line); at 80 and wider the layout of 80 columns.
TEST_F(Terminal, DispatchReportFitsTheTerminalWidth) {
  const std::vector<std::string> Args = {"emulate",    "--dispatch",         PT_PEIMS_HANG_FV,
                                         "--port",     "0x80=post",          "--port",
                                         "0x3F8=uart", "--max-instructions", "100000"};
  std::string At80;
  for (size_t Columns : {60, 80, 200}) {
    SCOPED_TRACE(Columns);
    Result R = Program(Args, "", "LANG=C LC_ALL= COLUMNS=" + std::to_string(Columns));
    ASSERT_EQ(R.Status, 1) << R.Err;  // the hang module hangs
    if (Columns >= 80) {
      if (At80.empty()) At80 = R.Out;
      EXPECT_EQ(R.Out, At80);
      continue;
    }
    for (const std::string &L : Lines(R.Out)) {
      if (L.size() <= Columns) continue;
      EXPECT_EQ(L.find(' ', L.find_first_not_of(' ')), std::string::npos) << L;
    }
    EXPECT_NE(R.Out.find("...\n"), std::string::npos) << R.Out;
    // Wrapped, not cut: the sentences are whole, read across their lines.
    std::string Joined;
    for (const std::string &L : Lines(R.Out)) {
      Joined +=
          (Joined.empty() ? "" : " ") + L.substr(std::min(L.find_first_not_of(' '), L.size()));
    }
    for (const char *Whole :
         {"100,000 instructions per module entry or notification, 1,000,000 for the whole phase",
          "as the module entered last: on a board that hung here, this is what `pulsetrail trail` "
          "reads after the reset"}) {
      EXPECT_NE(Joined.find(Whole), std::string::npos) << Whole << "\n" << R.Out;
    }
  }
}

// Box drawing where the locale is UTF-8, ASCII where it is not.
TEST_F(Terminal, LinesAreAsciiUnlessTheLocaleIsUtf8) {
  const struct {
    const char *Env;
    bool Utf8;
  } Cases[] = {{"LANG=C LC_ALL=", false}, {"LANG=C.UTF-8 LC_ALL=", true}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Env);
    Result R = Program({"emulate", Firmware + "/pulsetrail.fv", "--mode", "s3"}, "", C.Env);
    EXPECT_EQ(R.Status, 0) << R.Err;
    const bool Wide = std::any_of(R.Out.begin(), R.Out.end(), [](char Ch) { return Ch & 0x80; });
    EXPECT_EQ(Wide, C.Utf8);
    EXPECT_NE(R.Out.find(C.Utf8 ? "PD reset \u2500\u2500" : "PD reset --"), std::string::npos)
        << R.Out;
  }
}

}  // namespace
