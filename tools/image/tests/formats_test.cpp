// The format pieces on small hand-made inputs: GUID text, map files,
// dependency expressions, section alignment inside a file, pad files in a
// volume.
#include <gtest/gtest.h>

#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"
#include "tools/image/map_file.h"

namespace pulsetrail {
namespace {

TEST(Formats, GuidTextIsFieldsInUpperCaseFromLittleEndianBytes) {
  Guid G;
  // Sixteen different byte values make any swap visible. The first three fields are little-endian
  // numbers, and the last eight bytes keep their order.
  for (int I = 0; I < 16; ++I) G.Bytes[I] = uint8_t(I);
  EXPECT_EQ(GuidText(G), "03020100-0504-0706-0809-0A0B0C0D0E0F");
  EXPECT_EQ(ParseGuid("03020100-0504-0706-0809-0a0b0c0d0e0f"), G);
  // In turn: empty, one digit short, a wrong separator, a digit that is not hexadecimal, and one
  // digit too many.
  for (const char *Bad :
       {"", "03020100-0504-0706-0809-0A0B0C0D0E0", "03020100-0504-0706-0809+0A0B0C0D0E0F",
        "0302010G-0504-0706-0809-0A0B0C0D0E0F", "03020100-0504-0706-0809-0A0B0C0D0E0F0"}) {
    EXPECT_FALSE(ParseGuid(Bad).has_value()) << Bad;
  }
}

TEST(Formats, MapFileGivesRvasByCName) {
  const std::string Map =
      " pulsetrail\n\n Timestamp is 00000000\n\n Preferred load address is 0000000000400000\n\n"
      " Start         Length     Name                   Class\n 0001:00000000 00000100H .text "
      "CODE\n\n"
      "  Address         Publics by Value              Rva+Base               Lib:Object\n\n"
      " 0001:00000010       __ModuleEntryPoint         0000000000400310     entry.obj\n"
      " 0001:00000040       _TrailDebugPrint           0000000000400340     debug_channel.obj\n"
      " 0001:00000080       ?FormatCore@@YAIPAXIIPBXPAD@Z 0000000000400380     frame.obj\n\n"
      " entry point at         0001:00000010\n\n Static symbols\n\n"
      " 0001:000000a0       _LocalHelper               00000000004003a0     f.obj\n";
  // An RVA is the Rva+Base column less the preferred load address, so 0x400310 gives 0x310. One
  // leading underscore is dropped, which turns __ModuleEntryPoint into _ModuleEntryPoint, while
  // names beginning with a question mark stay whole. The static symbols after the entry point line
  // count too.
  SymbolTable S = ReadMapFile(Map, "m.map");
  EXPECT_EQ(S.at("_ModuleEntryPoint"), 0x310u);
  EXPECT_EQ(S.at("TrailDebugPrint"), 0x340u);
  EXPECT_EQ(S.at("?FormatCore@@YAIPAXIIPBXPAD@Z"), 0x380u);
  EXPECT_EQ(S.at("LocalHelper"), 0x3A0u);
  EXPECT_EQ(MapPathFor("/a/b/pulsetrail.ffs"), "/a/b/pulsetrail.map");

  // The offset in the last two messages is that of the faulty line. The two lines before it take
  // 36 and 19 bytes, together 55 or 0x37.
  struct Bad {
    std::string Text, Message;
  } Cases[] = {
      {"no header at all\n", "m.map: offset 0x0: map file: no \"Preferred load address\""},
      {" Preferred load address is 00400000\n  Publics by Value\n 0001:00000010 _F zz obj\n",
       "offset 0x37: symbol _F: address zz is not hexadecimal"},
      {" Preferred load address is 00400000\n  Publics by Value\n garbage\n",
       "offset 0x37: symbol line"},
  };
  for (const Bad &B : Cases) {
    try {
      ReadMapFile(B.Text, "m.map");
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << B.Text;
    } catch (const Error &E) {
      EXPECT_NE(std::string(E.what()).find(B.Message), std::string::npos) << E.what();
    }
  }
}

// One file holding one section with the given contents.
std::vector<uint8_t> FileWith(uint8_t Type, const std::vector<uint8_t> &Contents) {
  // The contents begin at 0x1C, after the 24-byte file header and the 4-byte section header. The
  // offsets expected from the expression decoder count from there.
  return BuildFfsFile(Guid{}, FV_FILETYPE_FREEFORM, 1, {{Type, Contents}}, true);
}

TEST(Formats, UserInterfaceNamesDecodeToUtf8) {
  std::vector<uint8_t> Name = {'P', 0, 0xE9, 0, 0xAC, 0x20, 0, 0};  // "Pé€"
  FlashImage F = ReadLoneFile(FileWith(EFI_SECTION_USER_INTERFACE, Name), "u");
  EXPECT_EQ(F.LoneFile->Sections.at(0).UiName, "P\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(F.LoneFile->UiName, "P\xC3\xA9\xE2\x82\xAC");
  EXPECT_THROW(ReadLoneFile(FileWith(EFI_SECTION_USER_INTERFACE, {'a', 0, 'b'}), "u"), Error);
}

// Contents asked to sit R bytes past a multiple of A land there, behind a
// RAW padding section when needed; the file stays valid.
TEST(Formats, SectionContentsLandWhereTheirAlignmentAsks) {
  const std::vector<uint8_t> Depex = {DEPEX_TRUE, DEPEX_END};
  for (uint32_t A : {16u, 32u, 128u}) {
    for (uint32_t R = 0; R < A; R += 4) {
      FfsSectionInput Te{EFI_SECTION_PIC, std::vector<uint8_t>(10, 0x5A), A, R};
      std::vector<uint8_t> Bytes =
          BuildFfsFile(Guid{}, FV_FILETYPE_PEIM, A, {{EFI_SECTION_PEI_DEPEX, Depex}, Te}, true);
      FlashImage I = ReadLoneFile(Bytes, "a");
      const FileNode &F = *I.LoneFile;
      EXPECT_EQ(FfsAlignmentBytes(F.Attributes), A == 32 ? 128u : A);
      const SectionNode &Last = F.Sections.back();
      ASSERT_EQ(Last.Type, EFI_SECTION_PIC);
      EXPECT_EQ((Last.DataOffset - FFS_HEADER_SIZE) % A, R) << "A " << A << " R " << R;
      EXPECT_LE(F.Sections.size(), 3u);
    }
  }
  EXPECT_THROW(FfsAlignmentAttribute(0x20000), Error);
}

TEST(Formats, VolumePadsBeforeAFileWhoseDataNeedsAlignment) {
  std::vector<uint8_t> Small =
      BuildFfsFile(GuidFromText("11111111-2222-3333-4444-555555555555"), FV_FILETYPE_FREEFORM, 1,
                   {{EFI_SECTION_RAW, {1, 2, 3}}}, true);
  std::vector<uint8_t> Aligned =
      BuildFfsFile(GuidFromText("66666666-7777-8888-9999-AAAAAAAAAAAA"), FV_FILETYPE_PEIM, 512,
                   {{EFI_SECTION_RAW, {4, 5}}}, true);
  std::vector<uint64_t> Offsets;
  std::vector<uint8_t> Fv = BuildFirmwareVolume({Small, Aligned}, &Offsets);
  ASSERT_EQ(Offsets.size(), 2u);
  EXPECT_EQ((Offsets[1] + FFS_HEADER_SIZE) % 512, 0u);
  FlashImage I = ReadLoneVolume(Fv, "v.fv");
  const VolumeNode &V = I.Volumes.at(0);
  ASSERT_EQ(V.Files.size(), 3u);
  EXPECT_EQ(V.Files[1].Type, FV_FILETYPE_FFS_PAD);
  auto BytesOf = [&](const FileNode &F) {
    return std::vector<uint8_t>(Fv.begin() + F.Offset, Fv.begin() + F.Offset + F.Size);
  };
  EXPECT_EQ(BytesOf(V.Files[0]), Small);
  EXPECT_EQ(BytesOf(V.Files[2]), Aligned);
  EXPECT_EQ(V.Files[2].Offset, Offsets[1]);
  EXPECT_TRUE(V.ErasePolarity());
  EXPECT_EQ(V.Length % FV_BLOCK_SIZE, 0u);
  ASSERT_EQ(V.BlockMap.size(), 1u);
  EXPECT_EQ(uint64_t(V.BlockMap[0].NumBlocks) * V.BlockMap[0].Length, V.Length);
  for (uint64_t I = V.FreeSpaceOffset; I < Fv.size(); ++I)
    ASSERT_EQ(Fv[I], 0xFF) << "free space is erased";
}

}  // namespace
}  // namespace pulsetrail
