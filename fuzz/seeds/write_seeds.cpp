// Writes the seed corpora of the fuzz targets that read volumes and flash
// images, and of the targets whose inputs are built for their harness
// (flash edits, PEI services, GDB packets, the live reader, lcov), from the
// project's own builders: an FFS3 volume, LZMA and nested content, a PEI
// volume, a flash image with a descriptor, and damaged copies of each.
//   write_seeds CORPUS_DIR      (fuzz/corpus; existing seeds of these names are replaced)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/emulate/gdb_remote.h"
#include "tools/image/ffs.h"
#include "tools/image/tests/board_image.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

void Write(const fs::path &Folder, const std::string &Name, const Bytes &B) {
  fs::create_directories(Folder);
  std::ofstream(Folder / Name, std::ios::binary)
      .write(reinterpret_cast<const char *>(B.data()), std::streamsize(B.size()));
}

Bytes Text(const std::string &S) { return Bytes(S.begin(), S.end()); }

Bytes Cat(const Bytes &A, const Bytes &B) {
  Bytes Out = A;
  Out.insert(Out.end(), B.begin(), B.end());
  return Out;
}

// Damaged copies: the first file's header checksum broken, the volume
// header's checksum broken, and the image cut in the middle.
std::vector<std::pair<std::string, Bytes>> Damaged(const pulsetrail::test::SeedImage &S) {
  const size_t Volume = S.Name == "descriptor.bin" ? 0x1000 : 0;
  const size_t FirstFile = Volume + (S.Name == "ffs3-data.fv" ? 96 : 72);
  Bytes FileHeader = S.Bytes, VolumeHeader = S.Bytes;
  FileHeader[FirstFile + 16] ^= 0x5A;
  VolumeHeader[Volume + 50] ^= 0x01;
  return {{"damaged-file-" + S.Name, FileHeader},
          {"damaged-header-" + S.Name, VolumeHeader},
          {"cut-" + S.Name, Bytes(S.Bytes.begin(), S.Bytes.begin() + S.Bytes.size() / 2)}};
}

}  // namespace

int main(int Argc, char **Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: write_seeds CORPUS_DIR\n");
    return 2;
  }
  const fs::path Corpus = Argv[1];
  const std::vector<pulsetrail::test::SeedImage> Images = pulsetrail::test::BuildSeedImages();
  // Edit scripts: two bytes an edit (what, which), four edits.
  const Bytes Scripts[] = {
      {0x00, 0x80, 0x01, 0x01, 0x02, 0x02, 0x00, 0x81},  // insert, replace, remove, insert
      {0x02, 0x00, 0x02, 0x01, 0x00, 0x82, 0x41, 0x00},  // removes, insert, replace with a move
      {0x04, 0x80, 0x0C, 0x81, 0x21, 0x02, 0x06, 0x03},  // volumes chosen by index
  };
  for (const auto &S : Images) {
    std::vector<std::pair<std::string, Bytes>> All = {{S.Name, S.Bytes}};
    for (auto &D : Damaged(S)) All.push_back(D);
    for (const auto &[Name, B] : All) {
      Write(Corpus / "fv", Name, B);
      Write(Corpus / "dispatch_volume", Name, B);
    }
    for (size_t I = 0; I < std::size(Scripts); ++I) {
      Write(Corpus / "flash_edit", std::to_string(I) + "-" + S.Name, Cat(Scripts[I], S.Bytes));
    }
    Write(Corpus / "flash_edit", "damaged-" + S.Name, Cat(Scripts[0], All[1].second));
  }
  // PEI services: the PEI volume as the module's flash, an empty stack,
  // then calls (entry, six arguments of two bytes: kind, where).
  for (const auto &S : Images) {
    if (S.Name != "pei.fv") continue;
    Bytes Header = {uint8_t(S.Bytes.size()), uint8_t(S.Bytes.size() >> 8), 0x00, 0x11};
    const Bytes Calls = {
        8,  3, 0, 1, 0x10, 1, 0x20, 4, 0,    4, 0, 4, 0,  // FfsFindNextVolume(0, &stack[0x80])
        9,  3, 0, 4, 6,    1, 0x10, 1, 0x30, 4, 0, 4, 0,  // FfsFindNextFile(PEIM, volume, &file)
        4,  3, 0, 1, 0x40, 4, 0,    4, 0,    4, 0, 4, 0,  // GetBootMode(&mode)
        7,  3, 0, 4, 4,    4, 0x20, 1, 0x50, 4, 0, 4, 0,  // CreateHob(4, 0x20, &hob)
        13, 3, 0, 4, 0x40, 1, 0x60, 4, 0,    4, 0, 4, 0,  // AllocatePool(0x40, &p)
        0,  3, 0, 0, 0,    4, 0,    4, 0,    4, 0, 4, 0,  // InstallPpi(flash)
        16, 3, 0, 4, 1,    4, 2,    4, 0,    6, 0, 0, 0,  // ReportStatusCode
    };
    Write(Corpus / "pei_services", "pei-volume-calls", Cat(Cat(Header, S.Bytes), Calls));
  }
  // GDB packets as a debugger sends them when it connects and steps.
  using pulsetrail::emu::GdbPacket;
  Write(Corpus / "gdb_packet", "session",
        Text("+" + GdbPacket("qSupported:multiprocess+;swbreak+") + "+" + GdbPacket("?") +
             GdbPacket("qXfer:features:read:target.xml:0,ffb") + GdbPacket("g") + GdbPacket("p8") +
             GdbPacket("m1000,10") + GdbPacket("M1000,2:9090") + GdbPacket("Z0,1004,1") +
             GdbPacket("s") + GdbPacket("z0,1004,1") + GdbPacket("P0=44332211") + GdbPacket("c") +
             GdbPacket("D")));
  Write(Corpus / "gdb_packet", "bad-checksum-and-restart", Text("$g#00$qSupp$?#3f\x03$m1000,4#8e"));
  Write(Corpus / "gdb_packet", "overlong", Text("$" + std::string(0x1100, 'a') + "#00$g#67"));
  // The live reader: a full driver file, one of the lower bank only, and
  // a port stand-in.
  Bytes Driver(0x100 - 14);
  for (size_t I = 0; I < Driver.size(); ++I) Driver[I] = uint8_t(I * 7);
  Write(Corpus / "live_file", "driver-upper-bank", Driver);
  Write(Corpus / "live_file", "driver-lower-bank", Bytes(Driver.begin(), Driver.begin() + 114));
  Write(Corpus / "live_file", "port-stand-in", Bytes(0x80, 0x01));
  // lcov: two images whose functions and lines share source files (names,
  // functions, lines with counts and branches, as the harness reads them).
  Write(Corpus / "lcov", "two-images",
        Bytes{2,   1,   3,   0,   9,   2,   5,   1, 8, 2,  9,  2,  4, 3,  0,  5, 6,  2, 4,   3,
              0,   5,   6,   8,   16,  32,  1,   5, 4, 7,  2,  13, 0, 11, 12, 1, 14, 1, 48,  16,
              0,   4,   0,   3,   0,   4,   5,   1, 3, 0,  0,  5,  0, 1,  0,  0, 1,  9, 240, 255,
              255, 255, 255, 255, 255, 255, 255, 0, 3, 18, 19, 2,  1, 4,  3,  0, 5,  6, 10,  16,
              32,  2,   5,   5,   2,   0,   4,   2, 2, 1,  1,  0,  1, 7,  0,  0});
  for (const auto &S : Images) std::printf("%-16s %6zu bytes\n", S.Name.c_str(), S.Bytes.size());
  return 0;
}
