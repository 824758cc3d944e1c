#include "tools/common/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <memory>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_kind.h"
#include "tools/common/path_text.h"

namespace pulsetrail {

namespace {

namespace fs = std::filesystem;

// As the kernel's own limit on links followed in one lookup.
constexpr int MAX_LINK_HOPS = 40;
// Every temporary file the tools name starts with this and ends with
// ".tmp-" and six letters or digits: ".pulsetrail-state.bin.tmp-Ab12Cd".
constexpr std::string_view TEMP_PREFIX = ".pulsetrail-";
constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr size_t TEMP_LETTERS = 6;
// Room in a 255-byte file name for the prefix and ".tmp-XXXXXX" around the
// base name.
constexpr size_t MAX_TEMP_BASE = 200;

std::string Errno(int Err) { return std::strerror(Err); }

// Follows Path while it names a symbolic link; a link to nowhere gives the
// path it points at, where the output is then created.
std::string ResolveLinks(const std::string &Path) {
  std::string P = Path;
  for (int Hops = 0;; ++Hops) {
    struct stat St {};
    if (::lstat(P.c_str(), &St) != 0 || !S_ISLNK(St.st_mode)) return P;
    if (Hops == MAX_LINK_HOPS)
      throw Error(fmt::format("{}: too many levels of symbolic links", PathText(Path)));
    std::string Target(static_cast<size_t>(St.st_size) + 1, '\0');
    ssize_t N = ::readlink(P.c_str(), Target.data(), Target.size());
    if (N < 0)
      throw Error(
          fmt::format("{}: cannot read the symbolic link: {}", PathText(Path), Errno(errno)));
    if (static_cast<size_t>(N) >= Target.size()) continue;  // changed under us: read it again
    Target.resize(static_cast<size_t>(N));
    fs::path Next(Target);
    P = Next.is_absolute() || fs::path(P).parent_path().empty()
            ? Target
            : (fs::path(P).parent_path() / Next).string();
  }
}

std::string FolderOf(const std::string &Resolved) {
  fs::path Parent = fs::path(Resolved).parent_path();
  return Parent.empty() ? "." : Parent.string();
}

std::string TempPrefix(const std::string &Resolved) {
  std::string Base = fs::path(Resolved).filename().string();
  if (Base.size() > MAX_TEMP_BASE) Base.resize(MAX_TEMP_BASE);
  return std::string(TEMP_PREFIX) + Base + std::string(TEMP_MARK);
}

bool IsTemporaryName(const std::string &Name) {
  const size_t Tail = TEMP_MARK.size() + TEMP_LETTERS;
  if (Name.size() < TEMP_PREFIX.size() + Tail || Name.compare(0, TEMP_PREFIX.size(), TEMP_PREFIX))
    return false;
  if (Name.compare(Name.size() - Tail, TEMP_MARK.size(), TEMP_MARK) != 0) return false;
  for (size_t I = Name.size() - TEMP_LETTERS; I < Name.size(); ++I) {
    if (!std::isalnum(static_cast<unsigned char>(Name[I]))) return false;
  }
  return true;
}

// Removes the temporary files that runs killed while writing into Folder
// left behind, whichever output they were for. A writer holds an exclusive
// lock on its temporary file until the rename, and the kernel drops it when
// the process dies however it dies, so a temporary file whose lock can be
// taken belongs to no one.
void RemoveAbandonedTemporaries(const std::string &Folder) {
  std::unique_ptr<DIR, int (*)(DIR *)> D(::opendir(Folder.c_str()), ::closedir);
  if (!D) return;
  while (const dirent *E = ::readdir(D.get())) {
    std::string Name = E->d_name;
    if (!IsTemporaryName(Name)) continue;
    std::string Path = (fs::path(Folder) / Name).string();
    int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (Fd < 0) continue;
    struct stat Held {
    }, Now{};
    if (::fstat(Fd, &Held) == 0 && S_ISREG(Held.st_mode) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(Path.c_str(), &Now) == 0 && Now.st_dev == Held.st_dev &&
        Now.st_ino == Held.st_ino) {
      ::unlink(Path.c_str());
    }
    ::close(Fd);
  }
}

// Six letters and digits for a temporary file's name.
std::string RandomLetters() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char Raw[TEMP_LETTERS];
  if (::getrandom(Raw, sizeof Raw, 0) != static_cast<ssize_t>(sizeof Raw)) {
    for (size_t I = 0; I < sizeof Raw; ++I) Raw[I] = static_cast<unsigned char>(::rand());
  }
  std::string Out;
  for (unsigned char C : Raw) Out += ALPHABET[C % (sizeof ALPHABET - 1)];
  return Out;
}

mode_t CurrentUmask() {
  mode_t Mask = ::umask(0);
  ::umask(Mask);
  return Mask;
}

// One output on its way: written and synced in a temporary file, then
// renamed into place. Destroyed before the rename, it removes the temporary.
//
// Where the file system offers them the temporary file has no name while it
// is written (O_TMPFILE), so a run killed then leaves nothing at all; it is
// linked under a temporary name only at the commit, for the rename. A named
// temporary file that a killed run left is removed by the next write into
// the same folder.
class PendingFile {
 public:
  // Checks what is at Path; nothing is created yet.
  PendingFile(const std::string &Path, bool BreakLinks);
  // Writes Data to the temporary file and syncs it.
  void Write(const std::vector<uint8_t> &Data);
  void Commit();
  ~PendingFile() {
    if (!Temp.empty()) ::unlink(Temp.c_str());
    if (Fd >= 0) ::close(Fd);
  }
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;

 private:
  Error Fail(const std::string &What) const { return Error(fmt::format("{}: {}", Shown, What)); }
  void CreateTemporary();
  bool CreateUnnamed();
  void Name();

  std::string Shown, Target, Folder, Temp;
  int Fd = -1;
  bool Unnamed = false;  // not linked yet
  bool Exists = false;
  struct stat Old {};
};

PendingFile::PendingFile(const std::string &Path, bool BreakLinks) : Shown(PathText(Path)) {
  Target = ResolveLinks(Path);
  Folder = FolderOf(Target);
  if (::lstat(Target.c_str(), &Old) == 0) {
    Exists = true;
    if (!S_ISREG(Old.st_mode))
      throw Fail(fmt::format("is {}; outputs are written only to regular files",
                             FileKindName(Old.st_mode)));
    if (::access(Target.c_str(), W_OK) != 0)
      throw Fail(fmt::format("cannot write: {}", Errno(errno)));
    // The new contents go to a new file renamed over this one; its other
    // names would keep the old contents without anyone being told.
    if (Old.st_nlink > 1 && !BreakLinks) {
      const auto Others = Old.st_nlink - 1;
      throw Fail(fmt::format(
          "has {} other hard link{}, which would keep the old contents; nothing was written "
          "(--break-links writes it as a new file, leaving the other{} as they are)",
          Others, Others == 1 ? "" : "s", Others == 1 ? "" : "s"));
    }
  } else if (errno != ENOENT) {
    throw Fail(fmt::format("cannot write: {}", Errno(errno)));
  }
}

void PendingFile::Write(const std::vector<uint8_t> &Data) {
  const mode_t Mode = Exists ? Old.st_mode & 07777 : 0666 & ~CurrentUmask();
  RemoveAbandonedTemporaries(Folder);
  CreateTemporary();
  // The owner first: changing it clears the set-user-ID and set-group-ID bits.
  if (Exists && (Old.st_uid != ::geteuid() || Old.st_gid != ::getegid())) {
    (void)::fchown(Fd, Old.st_uid,
                   Old.st_gid);  // only root may give a file away; others keep their own
  }
  if (::fchmod(Fd, Mode) != 0)
    throw Fail(fmt::format("cannot set the permissions: {}", Errno(errno)));
  for (size_t Done = 0; Done < Data.size();) {
    ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw Fail(fmt::format("cannot write: {}", Errno(errno)));
    Done += static_cast<size_t>(N);
  }
  if (::fsync(Fd) != 0) throw Fail(fmt::format("cannot write: {}", Errno(errno)));
}

// An unnamed file in the folder, locked. False where the file system or
// the kernel offers none, or it could not be linked later (no /proc).
bool PendingFile::CreateUnnamed() {
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", X_OK) != 0) return false;
  int NewFd = ::open(Folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (NewFd < 0) return false;
  if (::flock(NewFd, LOCK_EX) != 0) {
    ::close(NewFd);
    return false;
  }
  Fd = NewFd;
  Unnamed = true;
  return true;
#else
  return false;
#endif
}

void PendingFile::CreateTemporary() {
  if (CreateUnnamed()) return;
  const std::string Template = (fs::path(Folder) / TempPrefix(Target)).string() + "XXXXXX";
  for (int Attempt = 0; Attempt < 8; ++Attempt) {
    std::string Name = Template;
    int NewFd = ::mkostemp(Name.data(), O_CLOEXEC);
    if (NewFd < 0) {
      int Err = errno;
      struct stat Dir {};
      if (Err == ENOENT || (::stat(Folder.c_str(), &Dir) == 0 && !S_ISDIR(Dir.st_mode))) {
        throw Fail(fmt::format("cannot write: there is no folder {}", PathText(Folder)));
      }
      throw Fail(fmt::format("cannot write in {}: {}", PathText(Folder), Errno(Err)));
    }
    // Locked, and still linked: a cleaner may have taken the new file for
    // an abandoned one between its creation and the lock.
    struct stat St {};
    if (::flock(NewFd, LOCK_EX) == 0 && ::fstat(NewFd, &St) == 0 && St.st_nlink > 0) {
      Fd = NewFd;
      Temp = Name;
      return;
    }
    ::close(NewFd);
  }
  throw Fail("cannot write: no temporary file could be kept in its folder");
}

// Gives the unnamed file its temporary name, still locked, for the rename.
void PendingFile::Name() {
  const std::string Self = fmt::format("/proc/self/fd/{}", Fd);
  const std::string Base = (fs::path(Folder) / TempPrefix(Target)).string();
  for (int Attempt = 0; Attempt < 8; ++Attempt) {
    std::string Candidate = Base + RandomLetters();
    if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, Candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      Temp = Candidate;
      Unnamed = false;
      return;
    }
    if (errno != EEXIST) throw Fail(fmt::format("cannot write: {}", Errno(errno)));
  }
  throw Fail("cannot write: no temporary name could be had in its folder");
}

void PendingFile::Commit() {
  if (Unnamed) Name();
  if (::rename(Temp.c_str(), Target.c_str()) != 0)
    throw Fail(fmt::format("cannot replace: {}", Errno(errno)));
  Temp.clear();
  // The rename is durable only once the folder is.
  int Dir = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int Err = Dir < 0 ? errno : (::fsync(Dir) == 0 ? 0 : errno);
  if (Dir >= 0) ::close(Dir);
  // Some file systems cannot sync a folder and say so; nothing more can be done there.
  if (Err != 0 && Err != EINVAL && Err != ENOTSUP && Err != EROFS) {
    throw Fail(fmt::format("written, but its folder could not be synced to disk: {}", Errno(Err)));
  }
}

}  // namespace

FileIdentity IdentifyFile(const std::string &Path) {
  FileIdentity Id;
  std::string Resolved = ResolveLinks(Path);
  struct stat St {};
  if (::stat(Resolved.c_str(), &St) == 0) {
    Id.Exists = true;
    Id.Device = St.st_dev;
    Id.Inode = St.st_ino;
    return Id;
  }
  std::error_code Ec;
  fs::path Abs = fs::absolute(Resolved, Ec);
  fs::path Canonical = fs::weakly_canonical(Abs, Ec);
  Id.Normal = (Ec ? Abs : Canonical).lexically_normal().string();
  return Id;
}

bool operator==(const FileIdentity &A, const FileIdentity &B) {
  if (A.Exists != B.Exists) return false;
  return A.Exists ? A.Device == B.Device && A.Inode == B.Inode : A.Normal == B.Normal;
}

void OutputSet::AddInput(const std::string &What, const std::string &Path) {
  if (Path != STANDARD_STREAM) Inputs.push_back({What, Path, IdentifyFile(Path)});
}

void OutputSet::Add(const std::string &What, const std::string &Path, std::vector<uint8_t> Data) {
  if (Path == STANDARD_STREAM) {
    for (const Output &O : Outputs) {
      if (O.Path == STANDARD_STREAM) {
        throw Error(fmt::format("{} and {} both name standard output (-); nothing was written",
                                O.What, What));
      }
    }
    Stream = true;
  }
  Outputs.push_back({What, Path, std::move(Data)});
}

void OutputSet::Commit() {
  std::vector<Output> ToStream;
  for (auto It = Outputs.begin(); It != Outputs.end();) {
    if (It->Path == STANDARD_STREAM) {
      ToStream.push_back(std::move(*It));
      It = Outputs.erase(It);
    } else {
      ++It;
    }
  }
  std::vector<FileIdentity> Ids;
  for (const Output &O : Outputs) {
    FileIdentity Id = IdentifyFile(O.Path);
    for (const Input &I : Inputs) {
      if (Id == I.Id) {
        throw Error(fmt::format("{}: {} names the same file as {} ({}); nothing was written",
                                PathText(O.Path), O.What, I.What, PathText(I.Path)));
      }
    }
    for (size_t J = 0; J < Ids.size(); ++J) {
      if (Id == Ids[J]) {
        throw Error(fmt::format("{}: {} names the same file as {} ({}); nothing was written",
                                PathText(O.Path), O.What, Outputs[J].What,
                                PathText(Outputs[J].Path)));
      }
    }
    Ids.push_back(Id);
  }
  // Every path checked before any temporary file is made, then every one written.
  std::vector<std::unique_ptr<PendingFile>> Pending;
  for (const Output &O : Outputs)
    Pending.push_back(std::make_unique<PendingFile>(O.Path, LinksBroken));
  for (size_t I = 0; I < Pending.size(); ++I) Pending[I]->Write(Outputs[I].Data);
  for (size_t I = 0; I < Pending.size(); ++I) {
    try {
      Pending[I]->Commit();
    } catch (const Error &E) {
      // A rename in a folder already written to fails only when something
      // else changes the folder meanwhile; say what is already in place.
      if (I == 0) throw;
      std::string Done;
      for (size_t J = 0; J < I; ++J) Done += (J ? ", " : "") + PathText(Outputs[J].Path);
      throw Error(fmt::format("{} (already written: {})", E.what(), Done));
    }
  }
  Outputs.clear();
  for (const Output &O : ToStream) {
    if (std::fwrite(O.Data.data(), 1, O.Data.size(), stdout) != O.Data.size() ||
        std::fflush(stdout) != 0) {
      throw Error(
          fmt::format("standard output ({}): write error: {}", O.What, std::strerror(errno)));
    }
  }
}

void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data, bool BreakLinks) {
  PendingFile File(Path, BreakLinks);
  File.Write(Data);
  File.Commit();
}

}  // namespace pulsetrail
