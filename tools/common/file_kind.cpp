/*
 * Turns file mode bits into a phrase with its article, ready to follow "is" in an error message.
 */
#include "tools/common/file_kind.h"

#include <sys/stat.h>

namespace pulsetrail {

std::string FileKindName(mode_t Mode) {
  if (S_ISREG(Mode)) return "a regular file";
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISFIFO(Mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISSOCK(Mode)) return "a socket";
  return "something other than a file";
}

std::string FileKindName(const std::string &Path) {
  struct stat St {};
  // stat follows symbolic links, so a link is described by its target.
  if (::stat(Path.c_str(), &St) != 0) return "something other than a file";
  return FileKindName(St.st_mode);
}

}  // namespace pulsetrail
