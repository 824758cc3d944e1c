#include "tools/common/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/common/error.h"

namespace pulsetrail {

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::error_code Ec;
  auto Status = std::filesystem::status(Path, Ec);
  if (Ec || !std::filesystem::exists(Status)) {
    throw Error(fmt::format("{}: no such file", Path));
  }
  if (std::filesystem::is_directory(Status)) {
    throw Error(fmt::format("{}: is a directory, expected a file", Path));
  }
  std::FILE *F = std::fopen(Path.c_str(), "rb");
  if (F == nullptr) {
    throw Error(fmt::format("{}: cannot open: {}", Path, std::strerror(errno)));
  }
  std::vector<uint8_t> Data;
  uint8_t Chunk[65536];
  size_t N;
  while ((N = std::fread(Chunk, 1, sizeof Chunk, F)) > 0) {
    Data.insert(Data.end(), Chunk, Chunk + N);
  }
  bool Failed = std::ferror(F) != 0;
  std::fclose(F);
  if (Failed) {
    throw Error(fmt::format("{}: read error", Path));
  }
  return Data;
}

void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data) {
  std::string Temp = Path + ".tmp";
  std::FILE *F = std::fopen(Temp.c_str(), "wb");
  if (F == nullptr) {
    throw Error(fmt::format("{}: cannot create: {}", Temp, std::strerror(errno)));
  }
  bool Ok = Data.empty() || std::fwrite(Data.data(), 1, Data.size(), F) == Data.size();
  Ok = (std::fflush(F) == 0) && Ok;
  Ok = (std::fclose(F) == 0) && Ok;
  if (!Ok || std::rename(Temp.c_str(), Path.c_str()) != 0) {
    std::remove(Temp.c_str());
    throw Error(fmt::format("{}: cannot write: {}", Path, std::strerror(errno)));
  }
}

}  // namespace pulsetrail
