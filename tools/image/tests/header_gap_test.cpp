// Closing the padding after the section table: the built image has it
// closed, an image with the padding is closed to the same bytes, and
// anything but zero padding is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include "tools/common/error.h"
#include "tools/image/header_gap.h"
#include "tools/image/te.h"
#include "tools/image/tests/fixtures.h"

namespace pulsetrail {
namespace {

using test::BuiltPe;

// The built image as lld wrote it: the NT headers Gap bytes further up, the
// padding after the section table.
std::vector<uint8_t> Opened(uint32_t Gap) {
  std::vector<uint8_t> Bytes = BuiltPe();
  const PeImage Pe = ReadPe(Bytes, "pe");
  const uint32_t Nt = Pe.NtHeaderOffset;
  const uint32_t End = Pe.SectionTableOffset + uint32_t(Pe.Sections.size()) * SECTION_HEADER_SIZE;
  std::copy(BuiltPe().begin() + Nt, BuiltPe().begin() + End, Bytes.begin() + Nt - Gap);
  std::fill(Bytes.begin() + End - Gap, Bytes.begin() + End, uint8_t(0));
  const uint32_t Moved = Nt - Gap;
  for (int I = 0; I < 4; ++I) Bytes[0x3C + I] = uint8_t(Moved >> (8 * I));
  return Bytes;
}

TEST(HeaderGap, TheBuiltImagesSectionTableEndsWhereItsFirstSectionBegins) {
  const PeImage Pe = ReadPe(BuiltPe(), "pe");
  ASSERT_FALSE(Pe.Sections.empty());
  const uint32_t End = Pe.SectionTableOffset + uint32_t(Pe.Sections.size()) * SECTION_HEADER_SIZE;
  EXPECT_EQ(End, Pe.SizeOfHeaders);
  EXPECT_EQ(Pe.Sections[0].PointerToRawData, Pe.SizeOfHeaders);
  EXPECT_EQ(Pe.NtHeaderOffset % 8, 0u);
  // So the TE image's first section follows its section headers directly.
  const TeImage Te = BuildTe(Pe, BuiltPe(), "pe");
  EXPECT_EQ(Te.RvaToOffset(Pe.Sections[0].VirtualAddress),
            int64_t(TE_HEADER_SIZE + Pe.Sections.size() * SECTION_HEADER_SIZE));
  // And closing it again changes nothing.
  EXPECT_EQ(CloseHeaderGap(BuiltPe(), "pe"), BuiltPe());
}

TEST(HeaderGap, PaddingAfterTheSectionTableMovesBelowTheNtHeaders) {
  // 48: what lld leaves for a third section header and the alignment; 8:
  // the smallest step that keeps the NT headers 8-byte aligned.
  for (uint32_t Gap : {8u, 48u}) {
    SCOPED_TRACE(Gap);
    const std::vector<uint8_t> Open = Opened(Gap);
    const PeImage Before = ReadPe(Open, "open");
    EXPECT_EQ(Before.NtHeaderOffset, ReadPe(BuiltPe(), "pe").NtHeaderOffset - Gap);
    EXPECT_EQ(CloseHeaderGap(Open, "open"), BuiltPe());
  }
}

TEST(HeaderGap, PaddingThatIsNotZeroIsRefusedNamingItsOffset) {
  std::vector<uint8_t> Open = Opened(48);
  const PeImage Pe = ReadPe(Open, "open");
  const uint32_t End = Pe.SectionTableOffset + uint32_t(Pe.Sections.size()) * SECTION_HEADER_SIZE;
  Open[End + 5] = 0xCC;
  try {
    CloseHeaderGap(Open, "open.efi");
    FAIL() << "accepted padding that is not zero";
  } catch (const Error &E) {
    EXPECT_NE(std::string(E.what()).find("open.efi"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("header padding"), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find(fmt::format("{:X}", End + 5)), std::string::npos)
        << E.what();
  }
}

}  // namespace
}  // namespace pulsetrail
