#include "tools/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/path_text.h"

namespace pulsetrail {

namespace {

std::string SizeText(uint64_t Bytes) {
  if (Bytes % (1u << 20) == 0) return fmt::format("{} MiB", Bytes >> 20);
  if (Bytes % (1u << 10) == 0) return fmt::format("{} KiB", Bytes >> 10);
  return fmt::format("{} bytes", Bytes);
}

// Closes the descriptor on every way out.
struct Descriptor {
  int Fd;
  ~Descriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

namespace {
std::vector<uint8_t> ReadStandardInput(const InputLimit &Limit) {
  std::vector<uint8_t> Data;
  uint8_t Buffer[65536];
  while (true) {
    ssize_t N = ::read(STDIN_FILENO, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw Error(fmt::format("standard input: read error: {}", std::strerror(errno)));
    if (N == 0) break;
    if (Data.size() + size_t(N) > Limit.MaxBytes) {
      throw Error(fmt::format("standard input: more than the {} {} may have",
                              SizeText(Limit.MaxBytes), Limit.Kind));
    }
    Data.insert(Data.end(), Buffer, Buffer + N);
  }
  return Data;
}
}  // namespace

std::vector<uint8_t> ReadFile(const std::string &Path, const InputLimit &Limit) {
  if (Path == STANDARD_STREAM) return ReadStandardInput(Limit);
  const std::string Shown = PathText(Path);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer; on a regular file it changes nothing.
  Descriptor F{::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (F.Fd < 0) {
    int Err = errno;
    if (Err == ENOENT) throw Error(fmt::format("{}: no such file", Shown));
    if (Err == ENXIO)
      throw Error(fmt::format("{}: is {}, expected a regular file", Shown, FileKindName(Path)));
    throw Error(fmt::format("{}: cannot open: {}", Shown, std::strerror(Err)));
  }
  struct stat St {};
  if (::fstat(F.Fd, &St) != 0) {
    throw Error(fmt::format("{}: cannot read: {}", Shown, std::strerror(errno)));
  }
  if (S_ISDIR(St.st_mode)) throw Error(fmt::format("{}: is a directory, expected a file", Shown));
  if (!S_ISREG(St.st_mode)) {
    throw Error(fmt::format("{}: is {}, expected a regular file", Shown, FileKindName(St.st_mode)));
  }
  const uint64_t Size = static_cast<uint64_t>(St.st_size);
  if (Size > Limit.MaxBytes) {
    throw Error(fmt::format("{}: {} bytes, more than the {} {} may have", Shown, Size,
                            SizeText(Limit.MaxBytes), Limit.Kind));
  }
  // Read to the end, not to the size fstat gave: the file may be growing.
  // One byte past the limit is enough to know it is too large.
  std::vector<uint8_t> Data(Size + 1);
  size_t Have = 0;
  while (true) {
    if (Have == Data.size()) {
      if (Data.size() > Limit.MaxBytes) {
        throw Error(fmt::format("{}: grew past the {} {} may have while it was read", Shown,
                                SizeText(Limit.MaxBytes), Limit.Kind));
      }
      Data.resize(std::min<uint64_t>(Limit.MaxBytes + 1, Data.size() * 2 + 4096));
    }
    ssize_t N = ::read(F.Fd, Data.data() + Have, Data.size() - Have);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw Error(fmt::format("{}: read error: {}", Shown, std::strerror(errno)));
    if (N == 0) break;
    Have += static_cast<size_t>(N);
  }
  Data.resize(Have);
  return Data;
}

}  // namespace pulsetrail
