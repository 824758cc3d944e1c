// Small inputs built to exhaust the image walk: each ends within the
// walk's budget, names the limit it reached and keeps what was read before
// it. The peak resident size of the child is read from wait4; no timing.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>

#include "tests/cli/run_tool.h"
#include "tools/common/file_io.h"
#include "tools/common/guid.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/lzma.h"
#include "tools/image/tests/board_image.h"

namespace {

using namespace pulsetrail;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The most any command may hold while it walks the largest accepted image
// (64 MiB read, 256 MiB decoded), as docs/RELIABILITY.md states it.
constexpr long WALK_RSS_LIMIT_KB = 512 * 1024;
// The most `inspect -v` (its longest form) may print for such an image.
constexpr size_t INSPECT_OUTPUT_LIMIT = 64u << 20;

// A file of the given data (sections or not), without a data checksum.
Bytes FileOf(uint8_t Type, const Bytes &Data, uint8_t Seed) {
  Bytes F(FFS_HEADER_SIZE, 0);
  F[0] = Seed;
  F[18] = Type;
  Put24(F, 20, uint32_t(FFS_HEADER_SIZE + Data.size()));
  F[16] = uint8_t(0x100 - Sum8(F.data(), FFS_HEADER_SIZE));
  F[17] = FFS_FIXED_CHECKSUM;
  F[23] = uint8_t(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID));
  F.insert(F.end(), Data.begin(), Data.end());
  return F;
}

Bytes Repeated(const Bytes &Piece, size_t Times) {
  Bytes Out;
  Out.reserve(Piece.size() * Times);
  for (size_t K = 0; K < Times; ++K) Out.insert(Out.end(), Piece.begin(), Piece.end());
  return Out;
}

// Files as large as a file of a 24-bit size may be, of 4-byte sections of
// Type, filling a volume of about Size bytes.
Bytes TinySections(uint8_t Type, size_t Size) {
  std::vector<Bytes> Files;
  size_t PerFile = (0xFFFFF0 - FFS_HEADER_SIZE) / 4;
  for (size_t Left = Size / 4; Left > 0; Left -= std::min(Left, PerFile)) {
    Files.push_back(FileOf(FV_FILETYPE_FREEFORM, Repeated({4, 0, 0, Type}, std::min(Left, PerFile)),
                           uint8_t(Files.size())));
  }
  return BuildFirmwareVolume(Files, nullptr);
}

// Files each holding an LZMA section that decodes to 64 MiB: one RAW
// section of an extended size.
Bytes LzmaBomb(unsigned Files) {
  Bytes Decoded(MAX_FLASH_IMAGE_SIZE, 0);
  Put24(Decoded, 0, 0xFFFFFF);
  Decoded[3] = EFI_SECTION_RAW;
  Put32(Decoded, 4, uint32_t(Decoded.size()));
  Bytes Packed = test::FixtureLzma(Decoded);
  Bytes Section(24, 0);
  Guid Lzma = GuidFromText(LZMA_SECTION_GUID_TEXT);
  std::copy(Lzma.Bytes.begin(), Lzma.Bytes.end(), Section.begin() + 4);
  Put16(Section, 20, 24);  // DataOffset
  Put16(Section, 22, 1);   // processing required
  Section.insert(Section.end(), Packed.begin(), Packed.end());
  Put24(Section, 0, uint32_t(Section.size()));
  Section[3] = EFI_SECTION_GUID_DEFINED;
  std::vector<Bytes> List;
  for (unsigned K = 0; K < Files; ++K)
    List.push_back(FileOf(FV_FILETYPE_FREEFORM, Section, uint8_t(K)));
  return BuildFirmwareVolume(List, nullptr);
}

// A file whose sections nest Levels deep: "not compressed" compression
// sections, one in the other, around a RAW section.
Bytes DeepNesting(unsigned Levels) {
  Bytes Inner = {8, 0, 0, EFI_SECTION_RAW, 1, 2, 3, 4};
  for (unsigned K = 0; K < Levels; ++K) {
    Bytes Outer(9, 0);
    Put24(Outer, 0, uint32_t(9 + Inner.size()));
    Outer[3] = EFI_SECTION_COMPRESSION;
    Put32(Outer, 4, uint32_t(Inner.size()));  // UncompressedLength; type 0: not compressed
    Outer.insert(Outer.end(), Inner.begin(), Inner.end());
    Outer.resize(AlignUp(Outer.size(), 4), 0);
    Inner = Outer;
  }
  return BuildFirmwareVolume({FileOf(FV_FILETYPE_FREEFORM, Inner, 0)}, nullptr);
}

// 64 MiB with a volume header candidate every 24 bytes: signature, a
// header length of 0xFFFE and a volume length that fits, but a checksum
// that does not hold.
Bytes HeaderStorm() {
  Bytes B(MAX_FLASH_IMAGE_SIZE, 0xFF);
  for (size_t At = 0; At + 0x20000 <= B.size(); At += 24) {
    Put64(B, At + 32, 0x20000);
    Put32(B, At + 40, FV_SIGNATURE);
    Put16(B, At + 48, 0xFFFE);
  }
  return B;
}

struct Measured {
  cli::Outcome O;
  long MaxRssKb = 0;
};

Measured RunMeasured(const std::vector<std::string> &Args, const fs::path &Scratch) {
  pid_t Pid = cli::StartTool(Args, Scratch);
  int Wait = 0;
  struct rusage Usage {};
  ::wait4(Pid, &Wait, 0, &Usage);
  Measured R;
  R.O.Exited = WIFEXITED(Wait);
  R.O.Status = R.O.Exited ? WEXITSTATUS(Wait) : WTERMSIG(Wait);
  R.O.Out = cli::Slurp(Scratch / "stdout.txt");
  R.O.Err = cli::Slurp(Scratch / "stderr.txt");
  R.MaxRssKb = Usage.ru_maxrss;
  return R;
}

class Budget : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() / ("pt-budget-" + std::to_string(::getpid()));
    fs::create_directories(Dir);
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

TEST_F(Budget, InputsBuiltToExhaustEndWithinTheBudgetNamingTheLimit) {
  struct Case {
    const char *Name;
    std::function<Bytes()> Build;
    const char *Says;       // in what inspect prints
    int InspectStatus = 1;  // 1: damage found; 0: a limit reached that is no damage
  } Cases[] = {
      {"4-byte sections filling 16 MiB", [] { return TinySections(EFI_SECTION_RAW, 16u << 20); },
       "more than 100000 volumes, files and sections: the walk stops here (the node limit)"},
      {"4-byte names without their NUL",
       [] { return TinySections(EFI_SECTION_USER_INTERFACE, 256u << 10); },
       "more than 10000 problems: those from here on are not recorded (the problem limit)"},
      {"LZMA sections decoding to 320 MiB", [] { return LzmaBomb(5); },
       "256 MiB decoded in all is the decoding limit"},
      {"sections nested 12 deep", [] { return DeepNesting(12); },
       "nested more than 8 levels deep (the nesting limit)", 0},
      {"a volume header candidate every 24 bytes of 64 MiB", HeaderStorm,
       "2,790,742 refused volume headers from 0x0 to 0x3FDFFF8; the first: volume Checksum"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Image = (Dir / "image.bin").string();
    WriteFileAtomic(Image, C.Build());
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"inspect", "-v", Image},
          std::vector<std::string>{"extract", Image, "no-such-file", "-o",
                                   (Dir / "out.ffs").string()}}) {
      SCOPED_TRACE(Args[0]);
      Measured R = RunMeasured(Args, Dir);
      ASSERT_TRUE(R.O.Exited) << R.O.Err;
      EXPECT_EQ(R.O.Status, Args[0] == "inspect" ? C.InspectStatus : 1) << R.O.Err;
      EXPECT_LT(R.MaxRssKb, WALK_RSS_LIMIT_KB);
      if (Args[0] == "inspect") {
        EXPECT_NE(R.O.Out.find(C.Says), std::string::npos) << R.O.Out.substr(0, 2000);
        EXPECT_LT(R.O.Out.size(), INSPECT_OUTPUT_LIMIT);
      } else {
        EXPECT_NE(R.O.Err.find("no file named no-such-file"), std::string::npos) << R.O.Err;
      }
      std::printf("%s, %s: peak RSS %ld KiB, %zu bytes printed\n", C.Name, Args[0].c_str(),
                  R.MaxRssKb, R.O.Out.size());
    }
  }
}

}  // namespace
