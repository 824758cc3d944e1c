#include "tools/emulate/peim_image.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/bytes.h"
#include "tools/image/map_file.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"
#include "tools/image/te.h"

namespace pulsetrail::emu {

namespace {

std::vector<uint8_t> ImageBytes(const PeimFile &F, const std::vector<uint8_t> &Volume) {
  uint64_t Offset = F.ImageAddress - F.VolumeBase;
  if (Offset + F.ImageSize > Volume.size()) {
    throw Error(fmt::format("{}: its image lies past the end of the volume", F.Label()));
  }
  return std::vector<uint8_t>(Volume.begin() + Offset, Volume.begin() + Offset + F.ImageSize);
}

std::string Name(const PeimFile &F) {
  return fmt::format("{} (file at 0x{:08X})", F.Label(), F.FileAddress);
}

}  // namespace

LoadedImage TeInPlace(const PeimFile &F, const std::vector<uint8_t> &Volume) {
  TeImage Te = ReadTe(ImageBytes(F, Volume), Name(F));
  // Code in flash gets no relocation here, so its absolute addresses hold only if the header
  // address it was rebased for is where it sits.
  if (Te.HeaderAddress() != F.ImageAddress) {
    throw Error(
        fmt::format("{}: the TE image is rebased to run at 0x{:08X}, but sits at 0x{:08X}; "
                    "it cannot run in place there",
                    Name(F), Te.HeaderAddress(), F.ImageAddress));
  }
  LoadedImage I;
  I.Path = Name(F);
  I.Bytes = std::move(Te.Bytes);
  // Equal addresses make RunJson report the image as not relocated.
  I.LoadAddress = I.PackedAddress = F.ImageAddress;
  I.ImageBase = static_cast<uint32_t>(Te.Header.ImageBase);
  I.EntryRva = Te.Header.AddressOfEntryPoint;
  for (const SectionHeader &S : Te.Sections) {
    I.Sections.push_back({S.Name, S.VirtualAddress, std::max(S.VirtualSize, S.SizeOfRawData),
                          S.Writable(), S.Executable()});
  }
  return I;
}

LoadedImage TeLoaded(const PeimFile &F, const std::vector<uint8_t> &Volume, uint32_t From,
                     uint64_t &End) {
  constexpr uint64_t PAGE = 0x1000;
  TeImage Te = ReadTe(ImageBytes(F, Volume), Name(F));
  // The header sits StrippedSize - 40 bytes above the image base; the
  // lowest page-aligned base whose header is at From or above.
  const int64_t Lowest = int64_t(From) + TE_HEADER_SIZE - Te.Header.StrippedSize;
  const uint64_t Base = AlignUp(uint64_t(std::max<int64_t>(Lowest, 0)), PAGE);
  const uint64_t Header = Base + Te.Header.StrippedSize - TE_HEADER_SIZE;
  RebaseTe(Te, Header, uint32_t(PAGE), Name(F));
  LoadedImage I;
  I.Path = Name(F);
  I.LoadAddress = I.PackedAddress = uint32_t(Header);
  I.ImageBase = static_cast<uint32_t>(Te.Header.ImageBase);
  I.EntryRva = Te.Header.AddressOfEntryPoint;
  for (const SectionHeader &S : Te.Sections) {
    I.Sections.push_back({S.Name, S.VirtualAddress, std::max(S.VirtualSize, S.SizeOfRawData),
                          S.Writable(), S.Executable()});
  }
  End = std::max<uint64_t>(Header + Te.Bytes.size(), Base + Te.ImageSpan());
  I.Bytes = std::move(Te.Bytes);
  return I;
}

Pe32Extent Pe32ExtentOf(const PeimFile &F, const std::vector<uint8_t> &Volume) {
  PeImage Pe = ReadPe(ImageBytes(F, Volume), Name(F));
  // The alignment is raised to at least 16, so a section alignment of 4 gives 16 and one of 0x1000
  // stays.
  return {Pe.SizeOfImage, std::max<uint32_t>(Pe.SectionAlignment, 16)};
}

LoadedImage Pe32Loaded(const PeimFile &F, const std::vector<uint8_t> &Volume, uint32_t Address) {
  std::string What = Name(F);
  std::vector<uint8_t> File = ImageBytes(F, Volume);
  PeImage Pe = ReadPe(File, What);
  // This keeps the header copy below inside Memory, which is SizeOfImage bytes long.
  if (Pe.SizeOfImage == 0 || Pe.SizeOfHeaders > Pe.SizeOfImage) {
    throw Error(fmt::format("{}: SizeOfImage 0x{:X} cannot hold its 0x{:X} bytes of headers", What,
                            Pe.SizeOfImage, Pe.SizeOfHeaders));
  }
  std::vector<uint8_t> Memory(Pe.SizeOfImage, 0);
  std::copy(File.begin(), File.begin() + std::min<size_t>(Pe.SizeOfHeaders, File.size()),
            Memory.begin());
  LoadedImage I;
  for (const SectionHeader &S : Pe.Sections) {
    uint64_t Span = std::max(S.VirtualSize, S.SizeOfRawData);
    // The sum is taken in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and pass.
    if (uint64_t(S.VirtualAddress) + Span > Memory.size()) {
      throw Error(fmt::format("{}: section {} reaches past SizeOfImage 0x{:X}", What, S.Name,
                              Pe.SizeOfImage));
    }
    // File padding beyond VirtualSize is not copied: raw 0x200 with virtual 0x134 copies 0x134
    // bytes. With virtual 0x500 all 0x200 are copied and the rest stays zero. A VirtualSize of 0
    // means the raw size counts.
    uint32_t Raw = std::min(S.SizeOfRawData, S.VirtualSize ? S.VirtualSize : S.SizeOfRawData);
    if (uint64_t(S.PointerToRawData) + Raw > File.size()) {
      throw Error(
          fmt::format("{}: section {} has raw data past the end of the file", What, S.Name));
    }
    std::copy(File.begin() + S.PointerToRawData, File.begin() + S.PointerToRawData + Raw,
              Memory.begin() + S.VirtualAddress);
    I.Sections.push_back({S.Name, S.VirtualAddress, uint32_t(Span), S.Writable(), S.Executable()});
  }
  DataDirectory Relocs = Pe.Directory(DIRECTORY_BASE_RELOCATION);
  // Unsigned wrap-around handles a move downwards: base 0x00400000 loaded at 0x00100000 gives
  // 0xFFD00000, which subtracts 0x300000 when added modulo 2^32.
  uint32_t Delta = Address - Pe.ImageBase;
  if (Relocs.Size != 0 && Delta != 0) {
    ByteView View(Memory, What);
    std::vector<RelocationSite> Sites = ReadRelocations(View, Relocs.VirtualAddress, Relocs.Size);
    // Memory is laid out by RVA, so an RVA is its own offset. In an image of 0x3000 bytes, a
    // 4-byte site at 0x2FFC is accepted and one at 0x2FFD gives -1.
    ApplyRelocations(
        Memory, Sites, Delta,
        [&](uint32_t Rva) -> int64_t { return Rva + 4 <= Memory.size() ? Rva : -1; }, What);
  }
  I.Path = What;
  I.Bytes = std::move(Memory);
  I.LoadAddress = I.PackedAddress = I.ImageBase = Address;
  I.EntryRva = Pe.AddressOfEntryPoint;
  return I;
}

std::string MapBeside(const std::string &VolumePath, const PeimFile &F) {
  if (F.UiName.empty()) return "";
  namespace fs = std::filesystem;
  std::error_code Ec;
  fs::path Dir = fs::path(VolumePath).parent_path();
  if (Dir.empty()) Dir = ".";
  auto Lower = [](std::string S) {
    for (char &C : S) C = char(std::tolower(static_cast<unsigned char>(C)));
    return S;
  };
  std::string Want = Lower(F.UiName + ".map");
  std::vector<std::string> Found;
  // With Ec passed, a folder that cannot be opened gives an empty loop instead of an exception,
  // and the result is "".
  for (const auto &E : fs::directory_iterator(Dir, Ec)) {
    if (E.is_regular_file(Ec) && Lower(E.path().filename().string()) == Want) {
      Found.push_back(E.path().string());
    }
  }
  // A case-sensitive file system can hold both Hello.map and hello.map, and directory order is
  // unspecified. Sorting makes the choice repeatable: Hello.map, as capitals sort first.
  std::sort(Found.begin(), Found.end());
  return Found.empty() ? "" : Found.front();
}

void AttachMap(LoadedImage &Image, const std::string &Path) {
  if (Path.empty()) return;
  std::vector<uint8_t> Text = ReadFile(Path);
  Image.Symbols = ReadMapFile(std::string(Text.begin(), Text.end()), Path);
  Image.MapPath = Path;
}

std::string DebugBeside(const std::string &MapPath) {
  if (MapPath.empty()) return "";
  namespace fs = std::filesystem;
  fs::path P(MapPath);
  P.replace_extension(".debug");
  std::error_code Ec;
  if (fs::is_regular_file(P, Ec)) return P.string();
  // Installed: the maps in PREFIX/share/pulsetrail, the debug files (ELF
  // files of IA-32 firmware) in PREFIX/lib/pulsetrail.
  fs::path Folder = fs::absolute(P, Ec).parent_path();
  if (Ec || Folder.filename() != "pulsetrail" || Folder.parent_path().filename() != "share")
    return "";
  fs::path Installed = Folder.parent_path().parent_path() / "lib" / "pulsetrail" / P.filename();
  return fs::is_regular_file(Installed, Ec) ? Installed.string() : "";
}

}  // namespace pulsetrail::emu
