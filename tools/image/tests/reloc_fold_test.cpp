// Folding the relocation section into the code: the built image is the
// linker's output folded (and its header gap closed), its relocations read
// the same from their new place, and an image the fold would damage is
// refused naming what is in the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/bytes.h"
#include "tools/image/header_gap.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"
#include "tools/image/reloc_fold.h"
#include "tools/image/tests/fixtures.h"

namespace pulsetrail {
namespace {

using test::BuiltPe;

const std::vector<uint8_t> &Linked() {
  static const std::vector<uint8_t> Bytes = ReadFile(PT_FIRMWARE_LINKED);
  return Bytes;
}

std::vector<RelocationSite> Sites(const std::vector<uint8_t> &Bytes) {
  const PeImage Pe = ReadPe(Bytes, "pe");
  const DataDirectory D = Pe.Directory(DIRECTORY_BASE_RELOCATION);
  for (const SectionHeader &S : Pe.Sections) {
    if (D.VirtualAddress >= S.VirtualAddress && D.VirtualAddress < S.VirtualAddress + S.VirtualSize)
      return ReadRelocations(ByteView(Bytes, "pe"),
                             S.PointerToRawData + (D.VirtualAddress - S.VirtualAddress), D.Size);
  }
  ADD_FAILURE() << "no section holds the relocations";
  return {};
}

TEST(RelocationFold, TheBuiltImageIsTheLinkersWithItsRelocationsAfterTheCode) {
  const PeImage Before = ReadPe(Linked(), "linked");
  ASSERT_EQ(Before.Sections.size(), 2u);
  const SectionHeader &Code = Before.Sections[0];
  EXPECT_EQ(CloseHeaderGap(FoldRelocations(Linked(), "linked"), "folded"), BuiltPe());

  const PeImage After = ReadPe(BuiltPe(), "pe");
  ASSERT_EQ(After.Sections.size(), 1u);
  const SectionHeader &Grown = After.Sections[0];
  const DataDirectory D = After.Directory(DIRECTORY_BASE_RELOCATION);
  EXPECT_EQ(D.VirtualAddress, (Code.VirtualAddress + Code.VirtualSize + 3) / 4 * 4);
  EXPECT_EQ(D.Size, Before.Directory(DIRECTORY_BASE_RELOCATION).Size);
  EXPECT_EQ(Grown.VirtualAddress + Grown.VirtualSize, D.VirtualAddress + D.Size);
  EXPECT_EQ(Grown.SizeOfRawData % After.FileAlignment, 0u);
  EXPECT_EQ(BuiltPe().size(), Grown.PointerToRawData + Grown.SizeOfRawData);
  EXPECT_EQ(After.SizeOfImage % After.SectionAlignment, 0u);
  EXPECT_GE(After.SizeOfImage, Grown.VirtualAddress + Grown.VirtualSize);
  // The code itself, up to its end, is the linker's.
  EXPECT_TRUE(std::equal(Linked().begin() + Code.PointerToRawData,
                         Linked().begin() + Code.PointerToRawData + Code.VirtualSize,
                         BuiltPe().begin() + Grown.PointerToRawData));
  const auto Old = Sites(Linked()), New = Sites(BuiltPe());
  ASSERT_EQ(Old.size(), New.size());
  for (size_t I = 0; I < Old.size(); ++I) EXPECT_EQ(Old[I].Rva, New[I].Rva);
  // A folded image has nothing more to fold.
  EXPECT_EQ(FoldRelocations(BuiltPe(), "pe"), BuiltPe());
}

TEST(RelocationFold, AnImageTheMoveWouldDamageIsRefusedNamingWhatIsInTheWay) {
  const PeImage Pe = ReadPe(Linked(), "linked");
  const uint64_t Opt = Pe.NtHeaderOffset + 4 + 20;
  const uint32_t RelocRva = Pe.Sections[1].VirtualAddress;
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
    const char *Says;
  };
  const Case Cases[] = {
      {"bytes after the last section",
       [](std::vector<uint8_t> &B) { B.resize(B.size() + 16, 0xAB); }, "follow the last section"},
      {"another directory in the relocation section",
       [&](std::vector<uint8_t> &B) {
         Put32(B, Opt + 96 + 8 * DIRECTORY_DEBUG, RelocRva + 4);
         Put32(B, Opt + 96 + 8 * DIRECTORY_DEBUG + 4, 8);
       },
       "data directory 6"},
      {"code that relies on zero fill",
       [&](std::vector<uint8_t> &B) {
         Put32(B, Pe.SectionTableOffset + 8, Pe.Sections[0].SizeOfRawData + 4);
       },
       "VirtualSize"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> B = Linked();
    C.Damage(B);
    try {
      FoldRelocations(B, "odd.efi");
      ADD_FAILURE() << "folded";
    } catch (const Error &E) {
      EXPECT_EQ(std::string(E.what()).find("odd.efi: offset 0x"), 0u) << E.what();
      EXPECT_NE(std::string(E.what()).find(C.Says), std::string::npos) << E.what();
    }
  }
}

}  // namespace
}  // namespace pulsetrail
