#include "tools/emulate/image_file.h"
#include "tools/emulate/machine.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/flash.h"
#include "tools/image/load.h"
#include "tools/image/te.h"

namespace pulsetrail::emu {

namespace fs = std::filesystem;

LoadedImage LoadImageFile(const std::string &Path) {
  LoadedImage I = LoadImage(Path);
  CheckImageSpan(I);
  return I;
}

LoadedImage LoadImageFromFlash(const FlashImage &Flash, const std::string &File,
                               const std::string &MapPath, std::string *FileLabel) {
  FlashLoaded R = LoadFlashFile(Flash, File, MapPath);
  if (FileLabel != nullptr) *FileLabel = R.FileLabel;
  return std::move(R.Image);
}

void RelocateImage(LoadedImage &Image, uint32_t HeaderAddress) {
  TeImage Te = ReadTe(Image.Bytes, Image.Path);
  // The section alignment the image was linked with is not kept in a TE
  // header; the largest power of two that every section start respects is
  // the alignment a new base has to keep.
  uint32_t Alignment = 0x1000;
  for (const auto &S : Te.Sections) {
    while (Alignment > 1 && S.VirtualAddress % Alignment != 0) Alignment >>= 1;
  }
  RebaseTe(Te, HeaderAddress, Alignment, Image.Path);
  Image.Bytes = Te.Bytes;
  Image.LoadAddress = HeaderAddress;
  Image.ImageBase = static_cast<uint32_t>(Te.Header.ImageBase);
}

std::string DefaultImagePath() {
  std::error_code Ec;
  fs::path Exe = fs::read_symlink("/proc/self/exe", Ec);
  if (Ec) {
    throw Error("cannot find the running program to look for the build's image; give --image FILE");
  }
  // Installed, the program is <prefix>/bin/pulsetrail and its firmware is in
  // <prefix>/share/pulsetrail. In the build tree it is
  // <build>/tools/pulsetrail/pulsetrail; tests run from
  // <build>/tools/pulsetrail/tests/. There, walk up to the first folder with
  // firmware/.
  std::vector<fs::path> Candidates = {
      (Exe.parent_path().parent_path() / "share" / "pulsetrail").lexically_normal()};
  for (fs::path Dir = Exe.parent_path(); !Dir.empty() && Candidates.size() <= 4;
       Dir = Dir.parent_path()) {
    Candidates.push_back(Dir / "firmware");
    if (Dir == Dir.parent_path()) break;
  }
  std::vector<fs::path> Tried;
  for (const fs::path &Firmware : Candidates) {
    Tried.push_back(Firmware);
    if (fs::is_directory(Firmware, Ec)) {
      for (const char *Ext : {".fv", ".ffs", ".te"}) {
        std::vector<fs::path> Found;
        for (const auto &Entry : fs::directory_iterator(Firmware, Ec)) {
          if (Entry.is_regular_file() && Entry.path().extension() == Ext) {
            Found.push_back(Entry.path());
          }
        }
        if (!Found.empty()) {
          std::sort(Found.begin(), Found.end());
          return Found.front().string();
        }
      }
    }
  }
  std::string Where;
  for (const auto &T : Tried) Where += (Where.empty() ? "" : ", ") + T.string();
  throw Error(
      fmt::format("no firmware image (.fv, .ffs or .te) in {}: build it first (./x build) "
                  "or give --image FILE",
                  Where));
}

}  // namespace pulsetrail::emu
