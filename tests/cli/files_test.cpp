// What the commands do with files that are not what they should be: outputs
// that are FIFOs, folders, links to them, read-only, in no folder, or the
// same file as another output or an input; inputs that are FIFOs or too
// large; paths holding a newline. Every row must end with a non-zero status,
// one line "pulsetrail: FILE: reason", and every file exactly as it was.
// Device-like cases are FIFOs made here, never a device of the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/run_tool.h"

namespace {

using namespace cli;

// A folder of inputs and outputs the rows name with @, writable by everyone
// so that rows run as nobody meet file permissions rather than the folder's.
struct Folder {
  fs::path Root, Files;

  Folder() {
    std::string Template = (fs::temp_directory_path() / "pulsetrail-files-XXXXXX").string();
    if (::mkdtemp(Template.data()) == nullptr) throw std::runtime_error("mkdtemp");
    Root = Template;
    Files = Root / "files";
    fs::create_directory(Files);
    ::chmod(Root.c_str(), 0755);
    ::chmod(Files.c_str(), 0777);
    fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.efi", Files / "input.efi");
    fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map", Files / "input.map");
    fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.fv", Files / "image.fv");
    fs::copy_file(PT_FIRMWARE_DIR "/pulsetrail.map",
                  Files / "image.map");  // the default boots call by symbol
    std::string Bank(256, '\0');
    Bank[0x98] = 1;
    Put("cmos.bin", Bank);
    Put("read-only-cmos.bin", Bank, 0444);
    Put("read-only.te", "old", 0444);
    Put("old.te", "old");
    Put("cmos-257.bin", std::string(257, '\0'));
    ::mkfifo((Files / "fifo").c_str(), 0666);
    fs::create_directory(Files / "folder");
    fs::create_symlink("fifo", Files / "link-to-fifo");
    fs::create_hard_link(Files / "input.efi", Files / "input-hard.efi");
    Put("linked.te", "old");
    fs::create_hard_link(Files / "linked.te", Files / "linked-too.te");
    Put("cmos-linked.bin", Bank);
    fs::create_hard_link(Files / "cmos-linked.bin", Files / "cmos-linked-too.bin");
    fs::copy_file(Files / "image.fv", Files / "edited.fv");
    fs::create_hard_link(Files / "edited.fv", Files / "edited-hard.fv");
    // Sparse: only their sizes are large.
    Sparse("huge.fv", (64 << 20) + 1);
    Sparse("huge-cmos.bin", 2ull << 30);
    Sparse("huge-names.txt", (8 << 20) + 1);
  }
  ~Folder() { fs::remove_all(Root); }

  void Put(const std::string &Name, const std::string &Text, mode_t Mode = 0644) const {
    std::ofstream(Files / Name, std::ios::binary) << Text;
    ::chmod((Files / Name).c_str(), Mode);
  }
  void Sparse(const std::string &Name, uint64_t Size) const {
    Put(Name, "");
    if (::truncate((Files / Name).c_str(), static_cast<off_t>(Size)) != 0)
      throw std::runtime_error("truncate");
  }
  std::string Expand(std::string S) const {
    for (size_t At; (At = S.find('@')) != std::string::npos;)
      S.replace(At, 1, Files.string() + "/");
    return S;
  }
  // Every file: kind and permissions, link target, size and a hash of the
  // contents (of all but the large ones).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> Out;
    for (const auto &E : fs::directory_iterator(Files)) {
      struct stat St {};
      ::lstat(E.path().c_str(), &St);
      std::string What = std::to_string(St.st_mode);
      if (S_ISLNK(St.st_mode)) What += " -> " + fs::read_symlink(E.path()).string();
      if (S_ISREG(St.st_mode)) {
        What += " size " + std::to_string(St.st_size);
        if (St.st_size < (1 << 20))
          What += " hash " + std::to_string(std::hash<std::string>{}(Slurp(E.path())));
      }
      Out[E.path().filename().string()] = What;
    }
    return Out;
  }
};

struct Row {
  const char *Label;
  std::vector<std::string> Args;  // "@name" is a file in the folder
  std::string Mentions;           // the path the message must name, as shown
  std::string Reason;
  bool AsOtherUser = false;  // as root: run as nobody, for whom permissions hold
};

void PrintTo(const Row &R, std::ostream *Os) { *Os << R.Label; }

class FileFailure : public ::testing::TestWithParam<Row> {};

TEST_P(FileFailure, OneLineNamingTheFileAndNothingChanged) {
  const Row &R = GetParam();
  const Folder F;
  std::vector<std::string> Args;
  for (const std::string &A : R.Args) Args.push_back(F.Expand(A));
  const auto Before = F.Snapshot();
  const bool AsNobody = R.AsOtherUser && ::geteuid() == 0;
  const Outcome O = RunTool(Args, F.Root, AsNobody);
  if (AsNobody && O.Exited && O.Status == CANNOT_RUN_AS_NOBODY) {
    GTEST_SKIP() << "running as root, and the program cannot run as nobody here";
  }
  EXPECT_TRUE(O.Exited) << "killed by signal " << O.Status << " (blocked?)\n" << O.Err;
  EXPECT_NE(O.Status, 0) << O.Out;
  const std::string Line = "pulsetrail: " + F.Expand(R.Mentions) + ": ";
  EXPECT_EQ(O.Err.rfind(Line, 0), 0u) << "expected a line starting " << Line << "\n" << O.Err;
  EXPECT_NE(O.Err.find(R.Reason), std::string::npos) << O.Err;
  EXPECT_EQ(std::count(O.Err.begin(), O.Err.end(), '\n'), 1) << O.Err;
  EXPECT_EQ(O.Err.find(".tmp-"), std::string::npos) << "names a temporary file: " << O.Err;
  EXPECT_EQ(F.Snapshot(), Before) << "a file changed, or an output was left";
}

const char *const SAME = "names the same file as";

const Row Rows[] = {
    // Outputs that must not be replaced.
    {"pack_te_fifo",
     {"pack", "@input.efi", "--te", "@fifo", "--ffs", "@new.ffs"},
     "@fifo",
     "is a FIFO (named pipe)"},
    {"pack_te_folder", {"pack", "@input.efi", "--te", "@folder"}, "@folder", "is a directory"},
    {"pack_te_link_to_fifo",
     {"pack", "@input.efi", "--te", "@link-to-fifo"},
     "@link-to-fifo",
     "is a FIFO"},
    {"pack_ffs_in_no_folder",
     {"pack", "@input.efi", "--te", "@new.te", "--ffs", "@none/b.ffs"},
     "@none/b.ffs",
     "there is no folder"},
    {"pack_fv_in_no_folder_after_good_outputs",
     {"pack", "@input.efi", "--te", "@old.te", "--ffs", "@new.ffs", "--fv-out", "@none/c.fv"},
     "@none/c.fv",
     "there is no folder"},
    {"pack_te_and_ffs_one_file",
     {"pack", "@input.efi", "--te", "@new.bin", "--ffs", "@new.bin"},
     "@new.bin",
     SAME},
    {"pack_te_is_the_input", {"pack", "@input.efi", "--te", "@input.efi"}, "@input.efi", SAME},
    {"pack_te_is_a_hard_link_to_the_input",
     {"pack", "@input.efi", "--te", "@input-hard.efi"},
     "@input-hard.efi",
     SAME},
    {"pack_fv_is_the_input_map",
     {"pack", "@input.efi", "--ffs", "@new.ffs", "--fv-out", "@input.map"},
     "@input.map",
     SAME},
    {"pack_te_with_another_hard_link",
     {"pack", "@input.efi", "--te", "@linked.te"},
     "@linked.te",
     "has 1 other hard link, which would keep the old contents"},
    {"emulate_cmos_with_another_hard_link",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--cmos", "@cmos-linked.bin"},
     "@cmos-linked.bin",
     "has 1 other hard link"},
    {"remove_output_a_hard_link_to_the_image",
     {"remove", "@edited.fv", "PulseTrail", "-o", "@edited-hard.fv"},
     "@edited-hard.fv",
     "has 1 other hard link"},
    {"pack_te_read_only",
     {"pack", "@input.efi", "--te", "@read-only.te"},
     "@read-only.te",
     "Permission denied",
     true},
    {"emulate_svg_fifo",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--svg", "@fifo"},
     "@fifo",
     "is a FIFO"},
    {"emulate_svg_in_no_folder_keeps_cmos",
     {"emulate", "--image", "@image.fv", "--cmos", "@cmos.bin", "--svg", "@none/x.svg"},
     "@none/x.svg",
     "there is no folder"},
    {"emulate_svg_is_the_cmos",
     {"emulate", "--image", "@image.fv", "--cmos", "@cmos.bin", "--svg", "@cmos.bin"},
     "@cmos.bin",
     SAME},
    {"emulate_svg_is_the_image",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--svg", "@image.fv"},
     "@image.fv",
     SAME},
    {"emulate_cmos_read_only",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--cmos", "@read-only-cmos.bin"},
     "@read-only-cmos.bin",
     "Permission denied",
     true},

    // Inputs that are no regular file, or too large: refused before a byte
    // is read, and without waiting for a writer.
    {"trail_cmos_fifo",
     {"trail", "--cmos", "@fifo"},
     "@fifo",
     "is a FIFO (named pipe), expected a regular file"},
    {"trail_names_fifo",
     {"trail", "--cmos", "@cmos.bin", "--names", "@fifo"},
     "@fifo",
     "is a FIFO"},
    {"trail_fv_link_to_fifo",
     {"trail", "--cmos", "@cmos.bin", "--fv", "@link-to-fifo"},
     "@link-to-fifo",
     "is a FIFO"},
    {"inspect_fifo", {"inspect", "@fifo"}, "@fifo", "is a FIFO"},
    {"pack_input_fifo", {"pack", "@fifo", "--te", "@new.te"}, "@fifo", "is a FIFO"},
    {"emulate_image_fifo", {"emulate", "--image", "@fifo"}, "@fifo", "is a FIFO"},
    {"emulate_cmos_fifo",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--cmos", "@fifo"},
     "@fifo",
     "is a FIFO"},
    {"trail_cmos_2_gib",
     {"trail", "--cmos", "@huge-cmos.bin"},
     "@huge-cmos.bin",
     "2147483648 bytes, more than the 256 bytes a CMOS dump may have"},
    {"trail_cmos_257_bytes", {"trail", "--cmos", "@cmos-257.bin"}, "@cmos-257.bin", "257 bytes"},
    {"emulate_cmos_257_bytes",
     {"emulate", "--image", "@image.fv", "--mode", "s3", "--cmos", "@cmos-257.bin"},
     "@cmos-257.bin",
     "257 bytes"},
    {"trail_names_too_large",
     {"trail", "--cmos", "@cmos.bin", "--names", "@huge-names.txt"},
     "@huge-names.txt",
     "more than the 8 MiB a names file may have"},
    {"inspect_too_large",
     {"inspect", "@huge.fv"},
     "@huge.fv",
     "more than the 64 MiB an image file may have"},
    {"emulate_image_too_large",
     {"emulate", "--image", "@huge.fv"},
     "@huge.fv",
     "more than the 64 MiB"},
    {"pack_input_too_large",
     {"pack", "@huge.fv", "--te", "@new.te"},
     "@huge.fv",
     "more than the 64 MiB"},

    // A newline in a path is shown as \n: the message stays one line.
    {"inspect_newline_in_path", {"inspect", "@new\nline.efi"}, "@new\\nline.efi", "no such file"},
    {"pack_newline_in_output_folder",
     {"pack", "@input.efi", "--te", "@no\nfolder/x.te"},
     "@no\\nfolder/x.te",
     "there is no folder"},
    {"trail_escape_sequence_in_path",
     {"trail", "--cmos", "@\x1B[2Jdump.bin"},
     "@\\x1B[2Jdump.bin",
     "no such file"},
};

INSTANTIATE_TEST_SUITE_P(Files, FileFailure, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row> &Info) {
                           return std::string(Info.param.Label);
                         });

// Outputs reached through a symbolic link: the link stays, its target is
// replaced and keeps its permissions.
TEST(OutputFiles, ReplaceTheTargetOfALinkAndKeepItsMode) {
  const Folder F;
  fs::create_directory(F.Files / "kept");
  F.Put("kept/state.bin", Slurp(F.Files / "cmos.bin"), 0600);
  F.Put("kept/old.te", "old", 0640);
  fs::create_symlink("kept/state.bin", F.Files / "state-link.bin");
  fs::create_symlink(F.Files / "kept/old.te", F.Files / "te-link.te");
  const std::string Before = Slurp(F.Files / "kept/state.bin");
  for (const auto &Args :
       {std::vector<std::string>{"emulate", "--image", "@image.fv", "--cmos", "@state-link.bin"},
        std::vector<std::string>{"pack", "@input.efi", "--te", "@te-link.te"}}) {
    std::vector<std::string> Expanded;
    for (const std::string &A : Args) Expanded.push_back(F.Expand(A));
    const Outcome O = RunTool(Expanded, F.Root);
    ASSERT_TRUE(O.Exited && O.Status == 0) << O.Err;
  }
  EXPECT_TRUE(fs::is_symlink(F.Files / "state-link.bin"));
  EXPECT_TRUE(fs::is_symlink(F.Files / "te-link.te"));
  EXPECT_NE(Slurp(F.Files / "kept/state.bin"), Before);
  EXPECT_EQ(Slurp(F.Files / "kept/state.bin").size(), 256u);
  EXPECT_EQ(Slurp(F.Files / "kept/old.te").substr(0, 2), "VZ");
  EXPECT_EQ(fs::status(F.Files / "kept/state.bin").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(F.Files / "kept/old.te").permissions(), fs::perms(0640));
}

// --break-links: the output named becomes a file of its own with the new
// contents; its other names keep the old ones.
TEST(OutputFiles, BreakLinksWritesANewFileAndLeavesTheOtherNames) {
  const Folder F;
  fs::copy_file(F.Files / "image.fv", F.Files / "board.fv");
  fs::create_hard_link(F.Files / "board.fv", F.Files / "board-link.fv");
  const std::string Before = Slurp(F.Files / "board.fv");
  const Outcome O = RunTool({"remove", F.Expand("@board.fv"), "PulseTrail", "-o",
                             F.Expand("@board-link.fv"), "--break-links"},
                            F.Root);
  ASSERT_TRUE(O.Exited && O.Status == 0) << O.Err;
  EXPECT_EQ(Slurp(F.Files / "board.fv"), Before);
  EXPECT_NE(Slurp(F.Files / "board-link.fv"), Before);
  EXPECT_EQ(fs::hard_link_count(F.Files / "board.fv"), 1u);
  EXPECT_EQ(fs::hard_link_count(F.Files / "board-link.fv"), 1u);
}

// Runs at once on the same outputs each write through a temporary file of
// their own: every run succeeds, and the last rename leaves a whole file.
TEST(OutputFiles, ParallelRunsOnOneFileEachWriteItWhole) {
  const Folder F;
  std::vector<std::string> Args = {"emulate", "--image", F.Expand("@image.fv"), "--cmos",
                                   F.Expand("@shared.bin")};
  const Outcome First = RunTool(Args, F.Root);
  ASSERT_EQ(First.Status, 0) << First.Err;
  const std::string Expected = Slurp(F.Files / "shared.bin");  // the boots end alike from here on
  std::vector<pid_t> Runs;
  std::vector<fs::path> Logs;
  for (int I = 0; I < 6; ++I) {
    Logs.push_back(F.Root / ("run" + std::to_string(I)));
    fs::create_directory(Logs.back());
    Runs.push_back(StartTool(Args, Logs.back()));
  }
  for (size_t I = 0; I < Runs.size(); ++I) {
    const Outcome O = WaitTool(Runs[I], Logs[I]);
    EXPECT_TRUE(O.Exited && O.Status == 0) << O.Err;
  }
  EXPECT_EQ(Slurp(F.Files / "shared.bin"), Expected);
  for (const auto &E : fs::directory_iterator(F.Files)) {
    EXPECT_EQ(E.path().filename().string().find(".tmp-"), std::string::npos) << E.path();
  }
}

// JSON from text that is not UTF-8: a file name in Latin-1, a UI name with
// a lone surrogate. The output must parse, read the bytes as Latin-1 and
// keep them in hex beside the text.
TEST(JsonText, NamesThatAreNotUtf8PrintReadablyAndLosslessly) {
  const Folder F;
  const std::string Latin1 = "Caf\xE9";  // "Café" in Latin-1: not UTF-8
  fs::copy_file(F.Files / "image.fv", F.Files / (Latin1 + ".fv"));
  fs::copy_file(F.Files / "input.map", F.Files / (Latin1 + ".map"));
  fs::copy_file(F.Files / "cmos.bin", F.Files / (Latin1 + ".bin"));
  fs::copy_file(PT_SOURCE_DIR "/fuzz/corpus/ffs/regress-lone-surrogate-ui-name.ffs",
                F.Files / "surrogate.ffs");
  const std::string Shown = F.Files.string() + "/Caf\xC3\xA9";
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Member;  // the path to the text in the JSON
    std::string Text;
  } Rows[] = {
      {{"inspect", "--json", "@Caf\xE9.fv"}, {"path"}, Shown + ".fv"},
      {{"trail", "--json", "--cmos", "@Caf\xE9.bin"}, {"origin"}, Shown + ".bin"},
      {{"emulate", "--json", "--mode", "s3", "--image", "@Caf\xE9.fv"},
       {"image", "path"},
       Shown + ".fv"},
      {{"inspect", "--json", "@surrogate.ffs"},
       {"ui_name"},
       "A\xEF\xBF\xBD"
       "B"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Args[0]);
    std::vector<std::string> Args;
    for (const std::string &A : R.Args) Args.push_back(F.Expand(A));
    const Outcome O = RunTool(Args, F.Root);
    ASSERT_TRUE(O.Exited && O.Status == 0) << O.Err;
    nlohmann::json J = nlohmann::json::parse(O.Out, nullptr, false);
    ASSERT_FALSE(J.is_discarded()) << O.Out;
    const nlohmann::json *At = &J;
    for (size_t I = 0; I + 1 < R.Member.size(); ++I) At = &(*At)[R.Member[I]];
    EXPECT_EQ((*At)[R.Member.back()], R.Text);
    if (R.Text.find("Caf") != std::string::npos) {
      EXPECT_TRUE(At->contains(R.Member.back() + "_hex")) << At->dump();
    }
  }
}

// An error in --json mode: a JSON object on standard output that names
// the file, and the usual line on standard error.
TEST(JsonText, ErrorsInJsonModeAreJsonToo) {
  const Folder F;
  const std::vector<std::vector<std::string>> Rows = {
      {"inspect", "--json", "@missing.fv"},
      {"trail", "--json", "--cmos", "@fifo"},
      {"emulate", "--json", "--image", "@huge.fv"},
      {"pack", "--json", "@input.efi", "--te", "@Caf\xE9/x.te"},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row[0]);
    std::vector<std::string> Args;
    for (const std::string &A : Row) Args.push_back(F.Expand(A));
    const Outcome O = RunTool(Args, F.Root);
    EXPECT_TRUE(O.Exited && O.Status == 1) << O.Err;
    nlohmann::json J = nlohmann::json::parse(O.Out, nullptr, false);
    ASSERT_TRUE(J.is_object()) << O.Out;
    ASSERT_TRUE(J["error"].is_string()) << O.Out;
    if (J.contains("error_hex")) {  // a message that is not UTF-8: its bytes are those of the line
      EXPECT_NE(O.Err.find("\xE9"), std::string::npos);
    } else {
      EXPECT_EQ("pulsetrail: " + J["error"].get<std::string>() + "\n", O.Err);
    }
    EXPECT_NE(J["error"].get<std::string>().find(F.Files.string()), std::string::npos);
  }
  // A mistyped option as well.
  const Outcome O = RunTool({"inspect", "--json", "--bogus", F.Expand("@image.fv")}, F.Root);
  EXPECT_TRUE(O.Exited && O.Status != 0) << O.Err;
  nlohmann::json J = nlohmann::json::parse(O.Out, nullptr, false);
  ASSERT_TRUE(J.is_object()) << O.Out;
  EXPECT_NE(J["error"].get<std::string>().find("--bogus"), std::string::npos) << O.Out;
}

}  // namespace
