// The tools' one reader and one writer: what each refuses (with one line
// naming the file and the reason, every file left as it was), and what a
// write keeps: the link, the mode, no temporary file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/common/output_file.h"
#include "tools/common/path_text.h"

namespace pulsetrail {
namespace {

namespace fs = std::filesystem;

// The iterator pair copies every byte up to the string's size, and an empty string gives an empty
// vector, which the tests use to ask for an empty file.
std::vector<uint8_t> Bytes(const std::string &S) { return {S.begin(), S.end()}; }

// Each test gets a fresh object and so a folder of its own under the system's temporary folder.
// Helpers take names relative to that folder and turn them into full paths with At.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Template = (fs::temp_directory_path() / "pulsetrail-io-XXXXXX").string();
    // mkdtemp replaces the X's inside Template itself, so Root may only be taken from the string
    // after the call.
    ASSERT_NE(::mkdtemp(Template.data()), nullptr);
    Root = Template;
  }
  void TearDown() override {
    for (const auto &E : fs::directory_iterator(Root)) {
      // A folder left at mode 0555 would stop a user other than root from deleting what is in it,
      // so owner rights come back before remove_all. symlink_status keeps a link to a folder from
      // being followed here.
      if (fs::is_directory(E.symlink_status()))
        fs::permissions(E.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(Root);
  }

  std::string At(const std::string &Name) const { return (Root / Name).string(); }
  std::string Put(const std::string &Name, const std::string &Text, mode_t Mode = 0644) {
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // mode changes. Setting the mode afterwards allows 0444 or 0, and the umask has no say in it.
    std::ofstream(At(Name), std::ios::binary) << Text;
    ::chmod(At(Name).c_str(), Mode);
    return At(Name);
  }
  static std::string Text(const std::string &Path) {
    std::ifstream In(Path, std::ios::binary);
    std::stringstream S;
    // A file that cannot be opened inserts no characters and reads as an empty string, so a
    // snapshot can still be taken with a mode 0 file in the folder.
    S << In.rdbuf();
    return S.str();
  }
  static mode_t Mode(const std::string &Path) {
    // Zeroed first, so a path that lstat cannot examine reports mode 0. The type bits are returned
    // as well, which is why callers mask with 07777 to compare permissions.
    struct stat St {};
    ::lstat(Path.c_str(), &St);
    return St.st_mode;
  }
  // Everything in the folder: kind, permissions, link target or contents.
  std::map<std::string, std::string> Snapshot() const {
    // Keyed by relative path, so a forgotten temporary file appears as an extra key when two
    // snapshots are compared.
    std::map<std::string, std::string> Out;
    Walk(Root, Out);
    return Out;
  }
  void Walk(const fs::path &Folder, std::map<std::string, std::string> &Out) const {
    for (const auto &E : fs::directory_iterator(Folder)) {
      // The status of the entry itself, not of a link's target, so links that form a loop are
      // recorded without an error. A FIFO matches none of the branches below and is never opened,
      // which could block.
      const fs::file_status St = E.symlink_status();
      // The number includes the file type: a regular file with 0644 gives 33188 and a FIFO with
      // 0644 gives 4516, so replacing one by the other shows up even with equal permissions.
      std::string What = std::to_string(Mode(E.path().string()));
      if (fs::is_symlink(St)) {
        What += " -> " + fs::read_symlink(E.path()).string();
      } else if (fs::is_regular_file(St)) {
        // Large (sparse) files by their size alone.
        What += E.file_size() > 4096 ? " size " + std::to_string(E.file_size())
                                     : " " + Text(E.path().string());
      } else if (fs::is_directory(St) && (Mode(E.path().string()) & S_IRUSR)) {
        // Reached only when the owner may read the folder, because listing an unreadable one would
        // throw for an ordinary user.
        Walk(E.path(), Out);
      }
      Out[E.path().lexically_relative(Root).string()] = What;
    }
  }
  // Expects Body to refuse with one line naming Path and containing Reason,
  // and to leave every file in the folder as it was.
  void ExpectRefused(const std::function<void()> &Body, const std::string &Path,
                     const std::string &Reason) {
    // Taken before Body runs, so anything the test wants in the folder must be there before the
    // call.
    auto Before = Snapshot();
    try {
      Body();
      // This records the failure and goes on, so the comparison of snapshots at the end also runs
      // for a call that was wrongly accepted.
      ADD_FAILURE() << "accepted " << Path;
    } catch (const Error &E) {
      std::string M = E.what();
      // rfind with position 0 can match only at the start, so this checks that the message begins
      // with the path. PathText is applied because the message shows the escaped form.
      EXPECT_EQ(M.rfind(PathText(Path) + ": ", 0), 0u) << M;
      EXPECT_NE(M.find(Reason), std::string::npos) << M;
      EXPECT_EQ(M.find('\n'), std::string::npos) << M;
      EXPECT_EQ(M.find(".tmp-"), std::string::npos) << "names the temporary file: " << M;
    }
    EXPECT_EQ(Snapshot(), Before);
  }

  fs::path Root;
};

// The effective user is the one that counts when the system checks file permissions, and root
// passes checks that the mode would refuse to others.
const bool ROOT = ::geteuid() == 0;

// The folder is filled once for all rows. That works because each row must leave it unchanged, so
// no row depends on the one before.
TEST_F(Files, WritesRefusedLeaveEverythingAsItWas) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644), 0);
  fs::create_directory(At("folder"));
  Put("plain", "old");
  Put("read-only", "old", 0444);
  fs::create_directory(At("closed"));
  // Made while the folder can still be written; after the chmod to 0555 an ordinary user could not
  // create it.
  Put("closed/inside", "old");
  ::chmod(At("closed").c_str(), 0555);
  // A relative target is resolved from the folder holding the link, not from the working
  // directory.
  fs::create_symlink("fifo", At("link-to-fifo"));
  // A link may be made before its target exists, so the two can name each other. Resolving either
  // one never ends, and the system gives up with an error.
  fs::create_symlink("loop-b", At("loop-a"));
  fs::create_symlink("loop-a", At("loop-b"));
  const struct {
    const char *Path;
    const char *Reason;
    bool NeedsNonRoot;  // root may write where the mode says no
  } Rows[] = {
      {"folder", "is a directory; outputs are written only to regular files", false},
      {"fifo", "is a FIFO (named pipe); outputs are written only to regular files", false},
      {"link-to-fifo", "is a FIFO (named pipe)", false},
      {"loop-a", "too many levels of symbolic links", false},
      {"no-folder/out.bin", "there is no folder", false},
      {"plain/out.bin", "cannot write", false},
      {"read-only", "cannot write: Permission denied", true},
      {"closed/inside", "cannot write in", true},
      {"closed/new", "cannot write in", true},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Path);
    if (R.NeedsNonRoot && ROOT) continue;  // the command-line table runs these as another user
    // The message must name the path as the caller gave it: for link-to-fifo that is the link,
    // although the reason describes its target.
    ExpectRefused([&] { WriteFileAtomic(At(R.Path), Bytes("new")); }, At(R.Path), R.Reason);
  }
  EXPECT_TRUE(fs::is_fifo(At("fifo")));
}

TEST_F(Files, AWriteThatFailsHalfWayLeavesNoTemporaryFile) {
  // A file-size limit makes the write fail after its first bytes, as a full
  // disk would.
  Put("a.te", "old te");
  // The second output is the one that fails. The first is small enough to be written, so its old
  // text must survive a failure that comes from another file.
  Put("b.ffs", "old ffs");
  struct rlimit Saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &Saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write returns the error
  // "File too large" instead.
  auto OldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit Small = Saved;
  // Only the soft limit is lowered. The hard limit stays, so the saved value can be put back
  // without special rights; the limit holds for the whole process and would otherwise reach later
  // tests.
  Small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &Small), 0);
  ExpectRefused(
      [&] {
        OutputSet Set;
        Set.Add("--te", At("a.te"), Bytes("new te"));
        // 10000 bytes go past the limit of 4096, while the 6 bytes of "new te" stay well below it.
        Set.Add("--ffs", At("b.ffs"), std::vector<uint8_t>(10000, 0xFF));
        Set.Commit();
      },
      At("b.ffs"), "cannot write: File too large");
  ::setrlimit(RLIMIT_FSIZE, &Saved);
  ::signal(SIGXFSZ, OldHandler);
}

TEST_F(Files, ControlCharactersInPathsAreEscapedInMessages) {
  const std::string Path = At("no-folder/new\nline\x1B[2J");
  ExpectRefused([&] { WriteFileAtomic(Path, Bytes("x")); }, Path, "there is no folder");
  // The literal is split after \x7F because the next letter, e, is also a hex digit and would be
  // read as part of the escape. The byte 0xE9 is expected to come through unescaped.
  EXPECT_EQ(PathText("a\nb\tc\rd\x1B\x7F"
                     "e\xE9"),
            "a\\nb\\tc\\rd\\x1B\\x7Fe\xE9");
}

TEST_F(Files, WriteReplacesTheFileKeepingItsMode) {
  Put("secret.bin", "old", 0600);
  // The execute bits matter: a file created with the usual 0666 has none, so 0750 can only come
  // from the file being replaced.
  Put("tool.sh", "old", 0750);
  WriteFileAtomic(At("secret.bin"), Bytes("new"));
  WriteFileAtomic(At("tool.sh"), Bytes("new"));
  EXPECT_EQ(Text(At("secret.bin")), "new");
  EXPECT_EQ(Mode(At("secret.bin")) & 07777, 0600u);
  EXPECT_EQ(Mode(At("tool.sh")) & 07777, 0750u);

  // With no old file to take a mode from, the umask decides: 0666 without the bits of 027 is 0640.
  // The umask belongs to the whole process and is put back right after the write.
  mode_t Old = ::umask(027);
  WriteFileAtomic(At("fresh.bin"), Bytes(""));
  ::umask(Old);
  EXPECT_TRUE(fs::is_regular_file(At("fresh.bin")));
  EXPECT_EQ(Mode(At("fresh.bin")) & 07777, 0640u);
  EXPECT_EQ(fs::file_size(At("fresh.bin")), 0u);
}

TEST_F(Files, WriteFollowsSymbolicLinks) {
  fs::create_directory(At("real"));
  Put("real/state.bin", "old", 0600);
  fs::create_symlink("real/state.bin", At("relative"));
  // Two links lie between this name and the file: absolute-to-link leads to relative, which leads
  // to real/state.bin.
  fs::create_symlink(At("relative"), At("absolute-to-link"));
  // The folder real exists but later.bin does not, so the write has to create the target where the
  // link points.
  fs::create_symlink("real/later.bin", At("dangling"));
  WriteFileAtomic(At("absolute-to-link"), Bytes("new"));
  WriteFileAtomic(At("dangling"), Bytes("made"));
  // Renaming a new file onto the name that was given would have replaced the link by a regular
  // file.
  EXPECT_TRUE(fs::is_symlink(At("relative")));
  EXPECT_TRUE(fs::is_symlink(At("absolute-to-link")));
  EXPECT_TRUE(fs::is_symlink(At("dangling")));
  EXPECT_EQ(Text(At("real/state.bin")), "new");
  EXPECT_EQ(Mode(At("real/state.bin")) & 07777, 0600u);
  EXPECT_EQ(Text(At("real/later.bin")), "made");
}

// Temporaries that killed runs left, of this output or any other in the
// folder, go with the next write there; those of a writer still at work
// (it holds the lock) and files the tools did not name stay.
TEST_F(Files, AbandonedTemporariesAreRemovedAndLiveOnesKept) {
  Put("state.bin", "old");
  const struct {
    const char *Name;
    bool Removed;
  } Rows[] = {
      {".pulsetrail-state.bin.tmp-Ab12Cd", true},
      {".pulsetrail-other.svg.tmp-Zz09aa", true},  // another output's
      {".pulsetrail-.tmp-000000", true},           // an empty base name
      {".pulsetrail-state.bin.tmp-short", false},  // five letters: not a name the tools give
      {".pulsetrail-state.bin.tmp-Ab12C!", false},
      {"state.bin.tmp-Ab12Cd", false},  // no prefix: another program's
      {"pulsetrail-state.bin.tmp-Ab12Cd", false},
  };
  for (const auto &R : Rows) Put(R.Name, "left behind");
  fs::create_directory(At(".pulsetrail-dir.tmp-Ab12Cd"));  // not a regular file
  // A writer at work holds the lock on its temporary file.
  const std::string Live = Put(".pulsetrail-state.bin.tmp-Live01", "being written");
  int Held = ::open(Live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(Held, LOCK_EX), 0);
  WriteFileAtomic(At("new.bin"), Bytes("new"));
  EXPECT_EQ(Text(At("new.bin")), "new");
  for (const auto &R : Rows) EXPECT_EQ(!fs::exists(At(R.Name)), R.Removed) << R.Name;
  EXPECT_TRUE(fs::exists(Live));
  EXPECT_TRUE(fs::is_directory(At(".pulsetrail-dir.tmp-Ab12Cd")));
  ::close(Held);
  WriteFileAtomic(At("state.bin"), Bytes("newer"));
  EXPECT_FALSE(fs::exists(Live));
  EXPECT_EQ(Text(At("state.bin")), "newer");
}

// An output with other hard links: refused, every name keeping the old
// contents; with BreakLinks written as a new file, the others left alone.
TEST_F(Files, HardLinkedOutputsAreRefusedUnlessLinksMayBreak) {
  Put("out.te", "old");
  fs::create_hard_link(At("out.te"), At("other.te"));
  fs::create_hard_link(At("out.te"), At("third.te"));
  fs::create_symlink("out.te", At("link.te"));
  for (const char *Name : {"out.te", "link.te"}) {
    SCOPED_TRACE(Name);
    ExpectRefused([&] { WriteFileAtomic(At(Name), Bytes("new")); }, At(Name),
                  "has 2 other hard links, which would keep the old contents; nothing was "
                  "written (--break-links");
    ExpectRefused(
        [&] {
          OutputSet Set;
          Set.Add("--te", At("fresh.te"), Bytes("new"));
          Set.Add("--ffs", At(Name), Bytes("new"));
          Set.Commit();
        },
        At(Name), "other hard links");
    EXPECT_FALSE(fs::exists(At("fresh.te"))) << "written although another output was refused";
  }
  OutputSet Set;
  Set.BreakLinks(true);
  Set.Add("--te", At("out.te"), Bytes("new"));
  Set.Commit();
  EXPECT_EQ(Text(At("out.te")), "new");
  EXPECT_EQ(Text(At("other.te")), "old");
  EXPECT_EQ(Text(At("third.te")), "old");
  EXPECT_EQ(fs::hard_link_count(At("out.te")), 1u);
}

TEST_F(Files, OutputSetRefusesOutputsNamingTheSameFile) {
  Put("input.efi", "input");
  Put("out.te", "old");
  fs::create_symlink("out.te", At("link.te"));
  // Both names lead to one inode without any link to resolve, so comparing resolved paths would
  // not find the clash.
  fs::create_hard_link(At("out.te"), At("hard.te"));
  // sub must exist for sub/../new.ffs to resolve. new.ffs itself does not exist yet, so this clash
  // has to be found from the path and not from an inode.
  fs::create_directory(At("sub"));
  fs::create_symlink("input.efi", At("input-link.te"));
  const struct {
    const char *Label;
    const char *First, *Second;
  } Rows[] = {
      {"same path", "out.te", "out.te"},
      {"a symbolic link to it", "out.te", "link.te"},
      {"a hard link to it", "out.te", "hard.te"},
      {"a new file by two spellings", "new.ffs", "sub/../new.ffs"},
      {"the input", "new.ffs", "input.efi"},
      {"the input through a link", "new.ffs", "input-link.te"},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Label);
    ExpectRefused(
        [&] {
          OutputSet Set;
          // Registered in every row, though only the last two clash with it. In those the first
          // output is acceptable and the second must be refused.
          Set.AddInput("the input", At("input.efi"));
          Set.Add("--te", At(R.First), Bytes("te"));
          Set.Add("--ffs", At(R.Second), Bytes("ffs"));
          Set.Commit();
        },
        At(R.Second), "names the same file as");
  }
}

TEST_F(Files, OutputSetWritesNothingUnlessEveryOutputCanBeWritten) {
  Put("a.te", "old te");
  fs::create_directory(At("b.ffs"));
  ExpectRefused(
      [&] {
        OutputSet Set;
        Set.Add("--te", At("a.te"), Bytes("new te"));
        Set.Add("--map", At("a.map"), Bytes("new map"));
        // The bad output comes last, so the two good ones before it must be held back: a.te keeps
        // its old text and a.map must not appear.
        Set.Add("--ffs", At("b.ffs"), Bytes("new ffs"));
        Set.Commit();
      },
      At("b.ffs"), "is a directory");
  ExpectRefused(
      [&] {
        OutputSet Set;
        Set.Add("--te", At("a.te"), Bytes("new te"));
        Set.Add("--ffs", At("missing/b.ffs"), Bytes("new ffs"));
        Set.Commit();
      },
      At("missing/b.ffs"), "there is no folder");

  // The same first output with a writable second one goes through, so the refusals above came from
  // b.ffs alone.
  OutputSet Set;
  Set.Add("--te", At("a.te"), Bytes("new te"));
  Set.Add("--ffs", At("c.ffs"), Bytes("new ffs"));
  Set.Commit();
  EXPECT_EQ(Text(At("a.te")), "new te");
  EXPECT_EQ(Text(At("c.ffs")), "new ffs");
}

TEST_F(Files, ReadsRefusedWithoutBlockingOrReading) {
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0644),
            0);  // no writer: a blocking open would wait for ever
  fs::create_symlink("fifo", At("link-to-fifo"));
  fs::create_directory(At("folder"));
  Put("unreadable", "x", 0);
  // Sparse: the size is refused before a byte is read.
  Put("huge.fv", "");
  // One byte over the limit: 64 x 1048576 + 1 = 67108865, the number the message must show.
  // truncate extends the file without writing data.
  ASSERT_EQ(::truncate(At("huge.fv").c_str(), (64 << 20) + 1), 0);
  Put("flash.fv", "");
  ASSERT_EQ(::truncate(At("flash.fv").c_str(), 64 << 20), 0);
  Put("dump.bin", std::string(257, '\0'));
  const struct {
    const char *Path;
    const InputLimit *Limit;
    const char *Reason;
    bool NeedsNonRoot;
  } Rows[] = {
      {"missing", &IMAGE_INPUT, "no such file", false},
      {"fifo", &CMOS_INPUT, "is a FIFO (named pipe), expected a regular file", false},
      {"link-to-fifo", &NAMES_INPUT, "is a FIFO (named pipe), expected a regular file", false},
      {"folder", &IMAGE_INPUT, "is a directory", false},
      {"huge.fv", &IMAGE_INPUT, "67108865 bytes, more than the 64 MiB an image file may have",
       false},
      {"dump.bin", &CMOS_INPUT, "257 bytes, more than the 256 bytes a CMOS dump may have", false},
      {"unreadable", &IMAGE_INPUT, "cannot open: Permission denied", true},
  };
  for (const auto &R : Rows) {
    SCOPED_TRACE(R.Path);
    if (R.NeedsNonRoot && ROOT) continue;
    ExpectRefused([&] { (void)ReadFile(At(R.Path), *R.Limit); }, At(R.Path), R.Reason);
  }
  // Exactly 64 MiB is accepted, so the limit is inclusive.
  EXPECT_EQ(ReadFile(At("flash.fv"), IMAGE_INPUT).size(), size_t(64) << 20);
}

}  // namespace
}  // namespace pulsetrail
