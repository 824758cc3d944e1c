// The TE image made from the built PE32: its header against the PE's, its
// bytes against the PE's, and what rebasing changes.
#include <gtest/gtest.h>

#include <set>

#include "tools/image/tests/fixtures.h"
#include "tools/image/bytes.h"
#include "tools/image/reloc.h"
#include "tools/image/te.h"

namespace pulsetrail {
namespace {

using test::BuiltPe;

std::vector<RelocationSite> Sites(const TeImage &Te) {
  return ReadRelocations(ByteView(Te.Bytes, "te"),
                         uint64_t(Te.RvaToOffset(Te.Header.BaseRelocation.VirtualAddress)),
                         Te.Header.BaseRelocation.Size);
}

TEST(TeImage, HeaderFieldsComeFromThePe) {
  PeImage Pe = ReadPe(BuiltPe(), "pe");
  TeImage Te = BuildTe(Pe, BuiltPe(), "pe");
  const TeHeader &H = Te.Header;
  EXPECT_EQ(H.Machine, Pe.Machine);
  EXPECT_EQ(H.NumberOfSections, Pe.Sections.size());
  EXPECT_EQ(H.Subsystem, Pe.Subsystem);
  EXPECT_EQ(H.Subsystem, 11);  // EFI boot service driver
  EXPECT_EQ(H.StrippedSize, Pe.SectionTableOffset);
  EXPECT_EQ(H.AddressOfEntryPoint, Pe.AddressOfEntryPoint);
  EXPECT_EQ(H.BaseOfCode, Pe.BaseOfCode);
  EXPECT_EQ(H.ImageBase, Pe.ImageBase);
  EXPECT_EQ(H.BaseRelocation.VirtualAddress,
            Pe.Directory(DIRECTORY_BASE_RELOCATION).VirtualAddress);
  EXPECT_EQ(H.BaseRelocation.Size, Pe.Directory(DIRECTORY_BASE_RELOCATION).Size);
  EXPECT_NE(H.BaseRelocation.Size, 0u);
  EXPECT_EQ(H.Debug.VirtualAddress, Pe.Directory(DIRECTORY_DEBUG).VirtualAddress);
  EXPECT_EQ(H.Debug.Size, Pe.Directory(DIRECTORY_DEBUG).Size);
  // The header bytes say the same as the fields.
  EXPECT_EQ(Te.Bytes[0], 'V');
  EXPECT_EQ(Te.Bytes[1], 'Z');
  TeImage Back = ReadTe(Te.Bytes, "te");
  EXPECT_EQ(Back.Header.StrippedSize, H.StrippedSize);
  EXPECT_EQ(Back.Header.ImageBase, H.ImageBase);
  ASSERT_EQ(Back.Sections.size(), Pe.Sections.size());
  for (size_t I = 0; I < Pe.Sections.size(); ++I) {
    EXPECT_EQ(Back.Sections[I].Name, Pe.Sections[I].Name);
    EXPECT_EQ(Back.Sections[I].VirtualAddress, Pe.Sections[I].VirtualAddress);
    EXPECT_EQ(Back.Sections[I].VirtualSize, Pe.Sections[I].VirtualSize);
    EXPECT_EQ(Back.Sections[I].Characteristics, Pe.Sections[I].Characteristics);
  }
}

TEST(TeImage, EverythingAfterTheStrippedHeadersIsThePesBytes) {
  PeImage Pe = ReadPe(BuiltPe(), "pe");
  TeImage Te = BuildTe(Pe, BuiltPe(), "pe");
  ASSERT_EQ(Te.Bytes.size(), BuiltPe().size() - Pe.SectionTableOffset + TE_HEADER_SIZE);
  EXPECT_TRUE(std::equal(Te.Bytes.begin() + TE_HEADER_SIZE, Te.Bytes.end(),
                         BuiltPe().begin() + Pe.SectionTableOffset));
  // Each section sits where RvaToOffset says, so memory and file agree.
  for (const SectionHeader &S : Te.Sections) {
    EXPECT_EQ(Te.RvaToOffset(S.VirtualAddress),
              int64_t(S.PointerToRawData) - Pe.SectionTableOffset + 40)
        << S.Name;
  }
}

// Rebasing to two addresses: the images differ exactly at the relocation
// sites (4 bytes each, by the difference of the bases) and in ImageBase.
TEST(TeImage, RebasingChangesExactlyTheRelocationSitesByTheDelta) {
  PeImage Pe = ReadPe(BuiltPe(), "pe");
  TeImage A = BuildTe(Pe, BuiltPe(), "pe");
  TeImage B = A;
  // Header addresses that keep the image base on the section alignment.
  const uint64_t Past = (Pe.SectionTableOffset - 40) % Pe.SectionAlignment;
  const uint64_t BaseA = 0xFFF00000 + Past, BaseB = 0xFFE80000 + Past;
  RebaseTe(A, BaseA, Pe.SectionAlignment, "a");
  RebaseTe(B, BaseB, Pe.SectionAlignment, "b");
  EXPECT_EQ(A.Header.ImageBase, BaseA + 40 - Pe.SectionTableOffset);
  EXPECT_EQ(B.Header.ImageBase, BaseB + 40 - Pe.SectionTableOffset);
  EXPECT_EQ(A.HeaderAddress(), BaseA);

  std::vector<RelocationSite> S = Sites(A);
  ASSERT_FALSE(S.empty());
  std::set<size_t> SiteBytes;
  uint32_t Delta = uint32_t(B.Header.ImageBase - A.Header.ImageBase);
  for (const RelocationSite &R : S) {
    size_t Off = size_t(A.RvaToOffset(R.Rva));
    for (size_t K = 0; K < 4; ++K) SiteBytes.insert(Off + K);
    EXPECT_EQ(Get32(B.Bytes, Off) - Get32(A.Bytes, Off), Delta)
        << "site at RVA 0x" << std::hex << R.Rva;
  }
  ASSERT_EQ(A.Bytes.size(), B.Bytes.size());
  for (size_t I = 0; I < A.Bytes.size(); ++I) {
    bool ImageBaseField = I >= 16 && I < 24;
    if (SiteBytes.count(I) == 0 && !ImageBaseField) {
      EXPECT_EQ(A.Bytes[I], B.Bytes[I]) << "byte at TE offset 0x" << std::hex << I;
    }
  }
  // Against the linker's bytes too: only the sites moved, by new - linked.
  uint32_t FromLinked = uint32_t(A.Header.ImageBase - Pe.ImageBase);
  for (const RelocationSite &R : S) {
    size_t Off = size_t(A.RvaToOffset(R.Rva));
    size_t PeOff = Off - TE_HEADER_SIZE + Pe.SectionTableOffset;
    EXPECT_EQ(Get32(A.Bytes, Off) - Get32(BuiltPe(), PeOff), FromLinked);
  }
  for (size_t I = TE_HEADER_SIZE; I < A.Bytes.size(); ++I) {
    if (SiteBytes.count(I) == 0) {
      ASSERT_EQ(A.Bytes[I], BuiltPe()[I - TE_HEADER_SIZE + Pe.SectionTableOffset]) << std::hex << I;
    }
  }
  // Rebasing back restores the original.
  TeImage C = B;
  RebaseTe(C, BaseA, Pe.SectionAlignment, "c");
  EXPECT_EQ(C.Bytes, A.Bytes);
}

TEST(TeImage, RebaseRefusesAddressesThatBreakTheAlignmentOrLeave32Bits) {
  PeImage Pe = ReadPe(BuiltPe(), "pe");
  TeImage Te = BuildTe(Pe, BuiltPe(), "pe");
  const uint64_t Good = 0xFFF00000 + (Pe.SectionTableOffset - 40) % Pe.SectionAlignment;
  for (uint64_t Bad : {Good + 1, Good + 4, Good + 8, 0xFFFFFF00 + Good % 16, uint64_t(0x10)}) {
    TeImage Copy = Te;
    EXPECT_THROW(RebaseTe(Copy, Bad, Pe.SectionAlignment, "te"), Error) << std::hex << Bad;
    EXPECT_EQ(Copy.Bytes, Te.Bytes) << "a refused rebase leaves the image as it was";
  }
  // A relocation pointing into the TE header or section table is refused
  // rather than applied there.
  {
    TeImage Bad = Te;
    size_t Dir = size_t(Bad.RvaToOffset(Bad.Header.BaseRelocation.VirtualAddress));
    Put32(Bad.Bytes, Dir, Bad.Header.StrippedSize - 40);  // PageRVA: TE offset 0
    Put16(Bad.Bytes, Dir + 8, 0x3000 | 48);               // HIGHLOW at TE offset 48
    TeImage Copy = Bad;
    EXPECT_THROW(RebaseTe(Copy, Good + 0x1000, Pe.SectionAlignment, "te"), Error);
    EXPECT_EQ(Copy.Bytes, Bad.Bytes);
  }
  try {
    RebaseTe(Te, Good + 4, Pe.SectionAlignment, "te");
  } catch (const Error &E) {
    EXPECT_NE(std::string(E.what()).find("breaks the section alignment"), std::string::npos)
        << E.what();
  }
}

}  // namespace
}  // namespace pulsetrail
