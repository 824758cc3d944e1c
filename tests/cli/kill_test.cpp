// kill -9 at random moments while `emulate --cmos`, `pack` and `remove`
// run: every output must afterwards be its old or its new contents, whole,
// and the next complete run of any command writing into the same folder
// must leave no temporary file behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "tests/cli/run_tool.h"

namespace {

using namespace cli;
using Clock = std::chrono::steady_clock;

// A bounded loop: enough kills to land in every phase of a run (start-up,
// the work, the writes) many times over, in a few seconds.
constexpr int KILLS = 40;

struct Scratch {
  fs::path Root;
  Scratch() {
    std::string Template = (fs::temp_directory_path() / "pulsetrail-kill-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp");
    Root = Template;
  }
  ~Scratch() { fs::remove_all(Root); }
  fs::path operator/(const std::string &Name) const { return Root / Name; }
};

void Put(const fs::path &P, const std::string &Text) { std::ofstream(P, std::ios::binary) << Text; }

std::set<std::string> Temporaries(const fs::path &Folder) {
  std::set<std::string> Out;
  for (const auto &E : fs::directory_iterator(Folder)) {
    if (E.path().filename().string().find(".tmp-") != std::string::npos)
      Out.insert(E.path().filename().string());
  }
  return Out;
}

// Runs Args to the end, and measures how long that takes.
double CompleteRun(const std::vector<std::string> &Args, const fs::path &Logs) {
  auto Start = Clock::now();
  const Outcome O = RunTool(Args, Logs);
  EXPECT_TRUE(O.Exited && O.Status == 0) << O.Err;
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

// Starts Args and kills it after Seconds (or finds it done by then).
void KilledRun(const std::vector<std::string> &Args, const fs::path &Logs, double Seconds) {
  const pid_t Pid = StartTool(Args, Logs);
  ::usleep(static_cast<useconds_t>(Seconds * 1e6));
  ::kill(Pid, SIGKILL);
  (void)WaitTool(Pid, Logs);
}

std::mt19937 Random() {
  const unsigned Seed = std::random_device{}();
  ::testing::Test::RecordProperty("seed", std::to_string(Seed));
  std::cout << "random seed " << Seed << "\n";
  return std::mt19937(Seed);
}

TEST(KillDuringRun, EmulateCmosIsTheOldOrTheNewState) {
  const Scratch S;
  fs::create_directory(S / "work");
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.fv", S / "work/image.fv");
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map",
                S / "work/image.map");  // the scenario calls by symbol
  const fs::path Cmos = S / "work/state.bin";
  auto Args = [&](const fs::path &State) {
    return std::vector<std::string>{"emulate", "--image", (S / "work/image.fv").string(), "--cmos",
                                    State.string()};
  };
  std::mt19937 Rng = Random();
  // States the runs start from: the boots always end the same way from
  // the same start, so each start is given its own bytes, and its result
  // is worked out once by a run that is not killed.
  std::map<std::string, std::string> After;
  std::vector<std::string> Starts;
  double Longest = 0;
  for (int I = 0; I < 4; ++I) {
    std::string Bank(256, '\0');
    for (char &C : Bank) C = static_cast<char>(Rng());
    Bank[0x98] = 1;
    Bank[0x99] = static_cast<char>(I);
    Put(S / "reference.bin", Bank);
    Longest = std::max(Longest, CompleteRun(Args(S / "reference.bin"), S.Root));
    After[Bank] = Slurp(S / "reference.bin");
    ASSERT_TRUE(After[Bank] != Bank) << "the run changes nothing: a kill could not be seen";
    Starts.push_back(Bank);
  }
  std::uniform_real_distribution<double> Moment(0, Longest * 1.2);
  int Old = 0, New = 0;
  for (int K = 0; K < KILLS; ++K) {
    const std::string &Start = Starts[K % Starts.size()];
    Put(Cmos, Start);
    KilledRun(Args(Cmos), S.Root, Moment(Rng));
    const std::string Now = Slurp(Cmos);
    ASSERT_TRUE(Now == Start || Now == After[Start])
        << "kill " << K << ": " << Now.size() << " bytes, neither state";
    (Now == Start ? Old : New) += 1;
    EXPECT_LE(Temporaries(S / "work").size(), 1u)
        << "temporaries pile up: the next run removes none";
  }
  std::cout << KILLS << " kills: " << Old << " left the old state, " << New << " the new\n";
  CompleteRun(Args(Cmos), S.Root);
  EXPECT_EQ(Temporaries(S / "work"), std::set<std::string>{});
}

TEST(KillDuringRun, PackOutputsAreEachOldOrNewAndWhole) {
  const Scratch S;
  for (const char *F : {"work", "a", "b"}) fs::create_directory(S / F);
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.efi", S / "work/input.efi");
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map", S / "work/input.map");
  const std::vector<std::string> Outputs = {"out.te", "out.ffs", "out.fv", "out.map"};
  auto Args = [&](const fs::path &Folder, const char *Name) {
    return std::vector<std::string>{
        "pack",     (S / "work/input.efi").string(), "--name", Name,
        "--te",     (Folder / "out.te").string(),    "--ffs",  (Folder / "out.ffs").string(),
        "--fv-out", (Folder / "out.fv").string()};
  };
  // The two contents each output alternates between.
  double Longest = std::max(CompleteRun(Args(S / "a", "Alpha"), S.Root),
                            CompleteRun(Args(S / "b", "Beta"), S.Root));
  std::map<std::string, std::set<std::string>> Allowed;
  for (const std::string &O : Outputs) Allowed[O] = {Slurp(S / "a" / O), Slurp(S / "b" / O)};
  ASSERT_TRUE(Slurp(S / "a/out.ffs") != Slurp(S / "b/out.ffs"));
  CompleteRun(Args(S / "work", "Alpha"), S.Root);

  std::mt19937 Rng = Random();
  std::uniform_real_distribution<double> Moment(0, Longest * 1.2);
  for (int K = 0; K < KILLS; ++K) {
    KilledRun(Args(S / "work", K % 2 ? "Alpha" : "Beta"), S.Root, Moment(Rng));
    for (const std::string &O : Outputs) {
      ASSERT_EQ(Allowed[O].count(Slurp(S / "work" / O)), 1u)
          << "kill " << K << ": " << O << " is neither";
    }
    EXPECT_LE(Temporaries(S / "work").size(), Outputs.size())
        << "temporaries pile up: the next run removes none";
  }
  CompleteRun(Args(S / "work", "Beta"), S.Root);
  EXPECT_EQ(Temporaries(S / "work"), std::set<std::string>{});
}

// An edit of a 32 MiB flash image, killed while it reads, works or writes;
// after each kill another command (pack, of another output) writes into
// the same folder, and no temporary file of any run may be left there.
TEST(KillDuringRun, AnEditLeavesNoTemporaryOnceAnyCommandWritesInItsFolder) {
  const Scratch S;
  fs::create_directory(S / "work");
  {
    std::string Flash(32u << 20, '\xFF');
    const std::string Volume = Slurp(PT_FIRMWARE_DIR "/pulsetrail.fv");
    // Where its TE image runs: 1 MiB below the top of the 4 GiB space.
    Flash.replace(Flash.size() - 0x100000, Volume.size(), Volume);
    Put(S / "work/board.bin", Flash);
  }
  fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.efi", S / "input.efi");
  const std::vector<std::string> Edit = {"remove", (S / "work/board.bin").string(), "PulseTrail",
                                         "-o", (S / "work/edited.bin").string()};
  const std::vector<std::string> Other = {"pack", (S / "input.efi").string(), "--te",
                                          (S / "work/other.te").string()};
  const double Longest = CompleteRun(Edit, S.Root);
  const std::string Edited = Slurp(S / "work/edited.bin");
  std::mt19937 Rng = Random();
  std::uniform_real_distribution<double> Moment(0, Longest * 1.2);
  for (int K = 0; K < KILLS / 4; ++K) {
    fs::remove(S / "work/edited.bin");
    KilledRun(Edit, S.Root, Moment(Rng));
    if (fs::exists(S / "work/edited.bin")) {
      ASSERT_EQ(Slurp(S / "work/edited.bin"), Edited) << "kill " << K << ": not whole";
    }
    CompleteRun(Other, S.Root);
    ASSERT_EQ(Temporaries(S / "work"), std::set<std::string>{}) << "kill " << K;
  }
}

}  // namespace
