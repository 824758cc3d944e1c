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

namespace {
LoadedImage FromRunnable(RunnableImage R, const std::string &Path) {
  LoadedImage I;
  I.Path = Path;
  I.Bytes = std::move(R.TeBytes);
  if (R.HeaderAddress + I.Bytes.size() > 0x100000000ull || R.ImageBase > 0xFFFFFFFFull) {
    throw Error(
        fmt::format("{}: the image runs at 0x{:X}, above the 4 GiB an IA-32 platform "
                    "addresses",
                    Path, R.HeaderAddress));
  }
  I.LoadAddress = I.PackedAddress = static_cast<uint32_t>(R.HeaderAddress);
  I.ImageBase = static_cast<uint32_t>(R.ImageBase);
  I.EntryRva = R.EntryRva;
  for (const auto &S : R.Sections) {
    I.Sections.push_back({S.Name, S.Rva, std::max(S.Size, S.FileSize), S.Writable, S.Executable});
  }
  I.Symbols = R.Symbols;
  return I;
}
}  // namespace

LoadedImage LoadImageFile(const std::string &Path) {
  LoadedImage I = FromRunnable(LoadRunnableImage(Path), Path);
  CheckImageSpan(I);
  return I;
}

LoadedImage LoadImageFromFlash(const FlashImage &Flash, const std::string &File,
                               const std::string &MapPath, std::string *FileLabel) {
  FlashRunnable R = LoadRunnableFromFlash(Flash, File, MapPath);
  uint64_t SitsAt = R.SitsAt;
  if (FileLabel != nullptr) *FileLabel = R.FileLabel;
  LoadedImage I = FromRunnable(std::move(R.Image), Flash.Name);
  // Flash lies below 4 GiB, so where it sits fits 32 bits.
  I.LoadAddress = static_cast<uint32_t>(SitsAt);
  return I;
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
