// The tools' outputs: each file replaced whole or not at all, and a
// command's outputs written only once all of them are ready.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetrail {

// Writes Data to Path so that Path holds either its old contents or all of
// Data, even across a crash or a power cut:
//  - a symbolic link is followed, and its target replaced;
//  - anything there that is not a regular file (a directory, FIFO, device)
//    is refused and left alone, as is a file the user may not write;
//  - a file with other hard links is refused unless BreakLinks: it is
//    replaced by a new file, and the other names would keep the old
//    contents;
//  - a replaced file keeps its permissions (and, where allowed, its owner);
//  - the data goes to a temporary file in the same folder (unnamed where
//    the file system allows, else ".pulsetrail-NAME.tmp-XXXXXX"), is synced
//    to disk, renamed over Path, and the folder synced after it;
//  - the temporary file is removed on every failure; a named one left by a
//    killed run (whose lock no process holds any more) is removed by the
//    next write into the same folder, for whichever output it was.
// Errors name Path, never the temporary file.
void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data,
                     bool BreakLinks = false);

// What a path names, to tell whether two paths are the same file: the
// device and inode of an existing file (so hard links and symbolic links
// compare equal), otherwise the absolute path with links resolved.
struct FileIdentity {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Normal;
};
FileIdentity IdentifyFile(const std::string &Path);
bool operator==(const FileIdentity &A, const FileIdentity &B);

// The path that names standard input where a file is read and standard
// output where one is written.
inline constexpr const char *STANDARD_STREAM = "-";

// The outputs of one command, gathered while it works and written together
// at the end, so that a failure anywhere leaves every file as it was. One
// output may be "-": it goes to standard output once the files are in place.
class OutputSet {
 public:
  // A file the command reads; no output may replace it. What names it in
  // messages ("the input", "--cmos").
  void AddInput(const std::string &What, const std::string &Path);
  // An output; What names it in messages ("--te").
  void Add(const std::string &What, const std::string &Path, std::vector<uint8_t> Data);
  // Refuses outputs that name the same file as each other or as an input,
  // then writes every output to its temporary file; only when all of them
  // are written and synced are they renamed into place, one after the other.
  void Commit();

  bool Empty() const { return Outputs.empty(); }
  // Outputs with other hard links are written as new files (--break-links)
  // rather than refused.
  void BreakLinks(bool Break) { LinksBroken = Break; }
  // True when an output goes to standard output: the command's report then
  // goes to standard error.
  bool WritesStandardOutput() const { return Stream; }

 private:
  struct Input {
    std::string What, Path;
    FileIdentity Id;
  };
  struct Output {
    std::string What, Path;
    std::vector<uint8_t> Data;
  };
  std::vector<Input> Inputs;
  std::vector<Output> Outputs;
  bool LinksBroken = false;
  bool Stream = false;
};

}  // namespace pulsetrail
