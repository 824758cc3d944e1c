// Hostile images run by the program as a user would run it: every pattern
// stops within a fixed instruction and memory budget, with a FAULT line (or,
// for what is refused before it runs, an error naming the file) and a
// non-zero status.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/emulate/machine.h"
#include "tools/emulate/tests/tiny_image.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"

namespace pulsetrail::emu {
namespace {

namespace fs = std::filesystem;
using testing::Cat;
using testing::Le32;
using testing::TinyTe;

// Resident memory a run may reach: the program, Unicorn and a 16 MiB image
// span fit in far less. Under AddressSanitizer its shadow memory and
// quarantine take several times the program's own, so the memory budgets
// are scaled there; the instruction budgets and outcomes are checked as
// everywhere.
#if defined(__SANITIZE_ADDRESS__)
constexpr long RSS_SCALE = 4;
#else
constexpr long RSS_SCALE = 1;
#endif
constexpr long RSS_BUDGET_KB = RSS_SCALE * 256 * 1024;

struct Outcome {
  int Status = -1;
  std::string Output;  // standard output and error together
  long MaxRssKb = 0;
};

Outcome RunProgram(const std::vector<std::string> &Args) {
  int Pipe[2];
  if (pipe(Pipe) != 0) throw std::runtime_error("pipe");
  pid_t Pid = fork();
  if (Pid == 0) {
    dup2(Pipe[1], 1);
    dup2(Pipe[1], 2);
    close(Pipe[0]);
    close(Pipe[1]);
    std::vector<char *> Argv;
    std::string Program = PT_PROGRAM;
    Argv.push_back(Program.data());
    std::vector<std::string> Copy = Args;
    for (auto &A : Copy) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    execv(Argv[0], Argv.data());
    _exit(127);
  }
  close(Pipe[1]);
  Outcome R;
  char Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) R.Output.append(Buffer, N);
  close(Pipe[0]);
  int WaitStatus = 0;
  struct rusage Usage {};
  wait4(Pid, &WaitStatus, 0, &Usage);
  R.Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : 128 + WTERMSIG(WaitStatus);
  R.MaxRssKb = Usage.ru_maxrss;
  return R;
}

class HostileImages : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("pt-hostile-" + std::to_string(getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  std::string Write(const std::string &Name, const std::vector<uint8_t> &Bytes) {
    std::string Path = (Dir / Name).string();
    std::ofstream(Path, std::ios::binary)
        .write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
    return Path;
  }
  fs::path Dir;
};

struct Hostile {
  const char *Name;
  std::vector<uint8_t> Code;
  const char *Fault;  // part of the FAULT line
  std::vector<std::string> Extra = {};
};

TEST_F(HostileImages, EachStopsWithinTheBudgetsAsAFault) {
  const std::vector<uint8_t> Pad = Le32(PAD_CFG_ADDRESS);
  const Hostile Cases[] = {
      // Loops on the devices: one repeated access folds into one record.
      {"port read loop", {0xE4, 0x73, 0xEB, 0xFC}, "hung: no return after"},
      {"port read loop, traced as JSON",
       {0xE4, 0x73, 0xEB, 0xFC},
       "hung: no return after",
       {"--json", "--trace"}},
      {"pad store loop", Cat({{0xC7, 0x05}, Pad, Le32(0x84000200), {0xEB, 0xF4}}),
       "hung: no return after"},
      {"counter read loop", {0x0F, 0x31, 0xEB, 0xFC}, "still reading the counter"},
      {"endless jump", {0xEB, 0xFE}, "hung: no return after"},
      // inc al; out 0x72,al; out 0x73,al; jmp: every access differs.
      {"CMOS write storm",
       {0xFE, 0xC0, 0xE6, 0x72, 0xE6, 0x73, 0xEB, 0xF8},
       "too many hardware accesses"},
      {"CMOS write storm, traced as JSON",
       {0xFE, 0xC0, 0xE6, 0x72, 0xE6, 0x73, 0xEB, 0xF8},
       "too many hardware accesses",
       {"--json", "--trace"}},
      // Privileged and system instructions.
      {"RDMSR", {0xB9, 0x1B, 0x00, 0x00, 0x00, 0x0F, 0x32, 0xC3}, "RDMSR"},
      {"WRMSR", {0x0F, 0x30, 0xC3}, "WRMSR"},
      {"write CR0", {0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0, 0xC3}, "control register"},
      {"write CR3", {0x31, 0xC0, 0x0F, 0x22, 0xD8, 0xC3}, "MOV to a control register"},
      {"write DR7", {0x0F, 0x23, 0xF8, 0xC3}, "debug register"},
      {"LGDT", {0x0F, 0x01, 0x15, 0x00, 0x08, 0xF0, 0xFF, 0xC3}, "LGDT"},
      {"LIDT", {0x0F, 0x01, 0x1D, 0x00, 0x08, 0xF0, 0xFF, 0xC3}, "LIDT"},
      {"LTR", {0x0F, 0x00, 0xD8, 0xC3}, "LTR"},
      {"LMSW", {0x0F, 0x01, 0xF0, 0xC3}, "LMSW"},
      {"CLTS", {0x0F, 0x06, 0xC3}, "CLTS"},
      {"INVLPG", {0x0F, 0x01, 0x38, 0xC3}, "INVLPG"},
      {"WBINVD", {0x0F, 0x09, 0xC3}, "WBINVD"},
      {"SYSENTER", {0x0F, 0x34}, "SYSENTER"},
      {"SYSCALL", {0x0F, 0x05}, "SYSCALL"},
      {"HLT", {0xF4, 0xC3}, "HLT"},
      {"INT 0x80", {0xCD, 0x80, 0xC3}, "INT 0x80"},
      {"INT3", {0xCC, 0xC3}, "exception 3"},
      {"CLI", {0xFA, 0xC3}, "CLI"},
      {"segment load", {0x8C, 0xD8, 0x8E, 0xD8, 0xC3}, "segment register"},
      {"far jump", {0xEA, 0x00, 0x01, 0xF0, 0xFF, 0x08, 0x00}, "far CALL/JMP"},
      {"IRET", {0xCF}, "IRET"},
      {"string port input", {0xBF, 0x00, 0x08, 0xF0, 0xFF, 0xF3, 0x6C, 0xC3}, "INS/OUTS"},
      {"prefixed WRMSR", {0x2E, 0x0F, 0x30, 0xC3}, "WRMSR"},
      // Invalid encodings Unicorn's translator aborts on instead of raising
      // an invalid-opcode exception.
      {"LOCK CMP", {0xF0, 0x38, 0x00, 0xC3}, "could not translate"},
      {"LOCK BT on a register", {0xF0, 0x0F, 0xA3, 0xC0, 0xC3}, "could not translate"},
      {"far JMP through a register", {0x90, 0xFF, 0xE8, 0xC3}, "could not translate"},
      // The calling convention.
      {"EBX clobbered",
       {0x31, 0xDB, 0xC3},
       "broken calling convention: the call came back with EBX"},
      {"jump to the return address", {0x8B, 0x04, 0x24, 0xFF, 0xE0}, "ESP"},
      {"return popping its arguments", {0xC2, 0x08, 0x00}, "ESP"},
  };
  for (const Hostile &K : Cases) {
    SCOPED_TRACE(K.Name);
    std::string Image = Write("hostile.te", TinyTe(K.Code));
    std::vector<std::string> Args = {"emulate", "--image", Image, "--mode", "s3"};
    Args.insert(Args.end(), K.Extra.begin(), K.Extra.end());
    Outcome R = RunProgram(Args);
    EXPECT_NE(R.Status, 0) << R.Output;
    EXPECT_LT(R.Status, 128) << "killed by a signal: " << R.Output;  // no abort, no crash
    if (K.Extra.empty()) {
      EXPECT_NE(R.Output.find("FAULT: "), std::string::npos) << R.Output;
    }
    EXPECT_NE(R.Output.find(K.Fault), std::string::npos) << R.Output.substr(0, 2000);
    EXPECT_LT(R.MaxRssKb, RSS_BUDGET_KB);
    // The budget is instructions, fixed: no run goes past it.
    EXPECT_EQ(R.Output.find("20,000,002"), std::string::npos);
  }
}

TEST_F(HostileImages, ASectionBeyondTheSpanIsRefusedBeforeAnythingIsAllocated) {
  constexpr uint32_t LOW = 0xF0000000;  // room below 4 GiB for the whole span
  const uint32_t JustOver = uint32_t(MAX_IMAGE_SPAN) - testing::TINY_DATA_RVA + 1;
  for (uint32_t DataSize : {0x40000000u, 0xFFFFF000u, JustOver}) {
    SCOPED_TRACE(DataSize);
    std::string Image = Write("huge.te", TinyTe({0xC3}, DataSize, LOW));
    Outcome R = RunProgram({"emulate", "--image", Image, "--mode", "s3"});
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find(Image + ": section .data ends at"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("at most 16 MiB"), std::string::npos) << R.Output;
    EXPECT_LT(R.MaxRssKb, RSS_SCALE * 64 * 1024);
  }
  // The whole span runs, and its memory is what it costs.
  std::string Image = Write("big.te", TinyTe({0x31, 0xC0, 0xC3}, JustOver - 1, LOW));
  Outcome R = RunProgram({"emulate", "--image", Image, "--mode", "s3"});
  EXPECT_EQ(R.Status, 0) << R.Output;
  EXPECT_LT(R.MaxRssKb, RSS_BUDGET_KB);
}

// A TE file in an FFS file whose state says it is deleted or not yet valid.
std::vector<uint8_t> FfsWithState(const std::vector<uint8_t> &Te, uint8_t StateBits,
                                  uint8_t GuidByte) {
  Guid Name;
  Name.Bytes.fill(GuidByte);
  std::vector<uint8_t> F = BuildFfsFile(Name, FV_FILETYPE_PEIM, 4, {{EFI_SECTION_TE, Te}}, true);
  F[23] = static_cast<uint8_t>(~StateBits);  // stored for erase polarity 1
  return F;
}

TEST_F(HostileImages, DeletedOrNotYetValidFilesNeverRun) {
  constexpr uint8_t VALID =
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  // mov eax, 0xBAD; ret, and mov eax, 0x600D; ret.
  const std::vector<uint8_t> Bad = TinyTe({0xB8, 0xAD, 0x0B, 0x00, 0x00, 0xC3});
  const std::vector<uint8_t> Good = TinyTe({0xB8, 0x0D, 0x60, 0x00, 0x00, 0xC3});
  struct Case {
    const char *Name;
    uint8_t State;
    const char *Why;
  } const Cases[] = {
      {"deleted", VALID | EFI_FILE_DELETED, "marked deleted"},
      {"header invalid", VALID | EFI_FILE_HEADER_INVALID, "header is marked invalid"},
      {"data never marked valid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID,
       "not yet valid"},
      {"under construction", EFI_FILE_HEADER_CONSTRUCTION, "not yet valid"},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // Alone: refused, naming the file and the state.
    std::string Lone = Write("lone.ffs", FfsWithState(Bad, K.State, 0x11));
    Outcome R = RunProgram({"emulate", "--image", Lone, "--mode", "s3"});
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find(Lone), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find(K.Why), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("0x00000BAD"), std::string::npos) << R.Output;
    // In a volume before a valid file: not pulsetrail, so nothing runs
    // unasked; the valid one is offered and runs when named.
    std::vector<uint8_t> Fv = BuildFirmwareVolume(
        {FfsWithState(Bad, K.State, 0x11), FfsWithState(Good, VALID, 0x22)}, nullptr);
    std::string Two = Write("two.fv", Fv);
    R = RunProgram({"emulate", "--image", Two, "--mode", "s3"});
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find("give --file with one of the PEIMs it holds: "
                            "22222222-2222-2222-2222-222222222222 at offset"),
              std::string::npos)
        << R.Output;
    EXPECT_EQ(R.Output.find("11111111-"), std::string::npos) << R.Output;
    R = RunProgram({"emulate", "--image", Two, "--file", "22222222-2222-2222-2222-222222222222",
                    "--mode", "s3"});
    EXPECT_EQ(R.Status, 0) << R.Output;
    EXPECT_NE(R.Output.find("returned 0x0000600D"), std::string::npos) << R.Output;
    // Alone in a volume: nothing to run.
    std::string One =
        Write("one.fv", BuildFirmwareVolume({FfsWithState(Bad, K.State, 0x11)}, nullptr));
    R = RunProgram({"emulate", "--image", One, "--mode", "s3"});
    EXPECT_EQ(R.Status, 1) << R.Output;
    EXPECT_NE(R.Output.find("no valid PEIM with a TE section"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find(K.Why), std::string::npos) << R.Output;
  }
}

}  // namespace
}  // namespace pulsetrail::emu
