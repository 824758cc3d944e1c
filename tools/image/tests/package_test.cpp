// The FFS file and volume pack makes from the built image, and what the
// loading calls other tools use make of them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/image/tests/fixtures.h"
#include "tools/image/depex.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/known_guids.h"
#include "tools/image/load.h"
#include "tools/image/pack.h"

namespace pulsetrail {
namespace {

using test::BuiltFfs;
using test::BuiltFv;
using test::BuiltPe;
using test::BuiltTe;

uint8_t Sum8(const std::vector<uint8_t> &B, size_t From, size_t To) {
  return pulsetrail::Sum8(B.data() + From, To - From);
}

TEST(Package, TheBuildsFilesAreWhatPackMakesWithTheDefaults) {
  PackResult R = Pack(BuiltPe(), "pe", std::nullopt, DEFAULT_UI_NAME, true);
  EXPECT_EQ(R.Te.Bytes, BuiltTe());
  EXPECT_EQ(R.Ffs, BuiltFfs());
  EXPECT_EQ(R.Fv, BuiltFv());
  EXPECT_EQ(R.FvAddress, DEFAULT_VOLUME_ADDRESS);
  EXPECT_TRUE(R.Warnings.empty());
}

TEST(Package, FfsFileHeaderAndChecksumsFollowTheFileSystemRules) {
  const std::vector<uint8_t> &F = BuiltFfs();
  ASSERT_GE(F.size(), FFS_HEADER_SIZE);
  uint32_t Size = F[20] | F[21] << 8 | F[22] << 16;
  EXPECT_EQ(Size, F.size());
  EXPECT_EQ(F[18], FV_FILETYPE_PEIM);
  EXPECT_TRUE(F[19] & FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(F[23], 0xF8) << "a valid file in a volume of erase polarity 1";
  // Header: the 24 bytes sum to 0 with State and IntegrityCheck.File as 0.
  EXPECT_EQ(uint8_t(Sum8(F, 0, FFS_HEADER_SIZE) - F[17] - F[23]), 0);
  // Data: with the CHECKSUM attribute, data and IntegrityCheck.File sum to 0.
  EXPECT_EQ(uint8_t(Sum8(F, FFS_HEADER_SIZE, F.size()) + F[17]), 0);
  FlashImage I = ReadLoneFile(F, "ffs");
  const FileNode &File = *I.LoneFile;
  EXPECT_EQ(File.Name, PULSETRAIL_MODULE_GUID);
  EXPECT_EQ(File.StateBits,
            EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID);
}

TEST(Package, SectionsDecodeAndTheTeDataRunsInPlaceWhereTheFileSays) {
  PackResult R = Pack(BuiltPe(), "pe", std::nullopt, DEFAULT_UI_NAME, true);
  FlashImage I = ReadLoneFile(R.Ffs, "ffs");
  const FileNode &F = *I.LoneFile;
  std::vector<uint8_t> Types;
  for (const SectionNode &S : F.Sections) {
    EXPECT_EQ(S.Offset % 4, 0u) << "sections start on 4-byte boundaries";
    if (S.Type != EFI_SECTION_RAW) Types.push_back(S.Type);  // RAW: alignment padding
    if (S.Type == EFI_SECTION_PEI_DEPEX) EXPECT_EQ(S.Depex, "TRUE");
    if (S.Type == EFI_SECTION_USER_INTERFACE) EXPECT_EQ(S.UiName, "PulseTrail");
    if (S.Type == EFI_SECTION_TE) {
      EXPECT_EQ(S.DataOffset, R.TeOffsetInFfs);
      EXPECT_TRUE(std::equal(R.Te.Bytes.begin(), R.Te.Bytes.end(), R.Ffs.begin() + S.DataOffset));
    }
  }
  EXPECT_EQ(Types, (std::vector<uint8_t>{EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE,
                                         EFI_SECTION_USER_INTERFACE}));
  // The file's data alignment covers the section alignment, and a file
  // placed as stated puts the TE header at the address it was rebased for.
  uint32_t Alignment = FfsAlignmentBytes(F.Attributes);
  EXPECT_GE(Alignment, R.Pe.SectionAlignment);
  EXPECT_EQ((R.FfsAddress + FFS_HEADER_SIZE) % Alignment, 0u);
  EXPECT_EQ(R.FfsAddress + R.TeOffsetInFfs, R.HeaderAddress);
  EXPECT_EQ(R.Te.Header.ImageBase % R.Pe.SectionAlignment, 0u);
  EXPECT_EQ(R.Te.HeaderAddress(), R.HeaderAddress);
  // In the volume the file sits at that address too.
  FlashImage Fv = ReadLoneVolume(R.Fv, "fv");
  const std::vector<FileNode> &Files = Fv.Volumes.at(0).Files;
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_TRUE(std::equal(R.Ffs.begin(), R.Ffs.end(), R.Fv.begin() + Files[0].Offset));
  EXPECT_EQ(Files[0].Size, R.Ffs.size());
  EXPECT_EQ(R.FvAddress + Files[0].Offset, R.FfsAddress);
  EXPECT_EQ((Files[0].Offset + FFS_HEADER_SIZE) % Alignment, 0u);
}

// Moves the header address down by 0x100000 and expects the volume address and ImageBase to move
// by the same amount. The same address plus 1, 2 or 8 must then be refused.
TEST(Package, AnExplicitBaseMovesEverythingAndAMisalignedOneIsRefused) {
  PackResult Default = Pack(BuiltPe(), "pe", std::nullopt, DEFAULT_UI_NAME, true);
  uint64_t Moved = Default.HeaderAddress - 0x100000;
  PackResult R = Pack(BuiltPe(), "pe", Moved, DEFAULT_UI_NAME, true);
  EXPECT_EQ(R.HeaderAddress, Moved);
  EXPECT_EQ(R.FvAddress, DEFAULT_VOLUME_ADDRESS - 0x100000);
  EXPECT_EQ(R.Te.Header.ImageBase, Default.Te.Header.ImageBase - 0x100000);
  for (uint64_t Bad : {Moved + 1, Moved + 2, Moved + 8}) {
    try {
      Pack(BuiltPe(), "pe", Bad, DEFAULT_UI_NAME, false);
      ADD_FAILURE() << "accepted 0x" << std::hex << Bad;
    } catch (const Error &E) {
      // The text is checked as well as the type, so an Error thrown for some other reason does not
      // pass for the alignment check.
      EXPECT_NE(std::string(E.what()).find("breaks the alignment"), std::string::npos) << E.what();
    }
  }
}

TEST(Package, LoadingTheTeFfsOrVolumeGivesTheSameImage) {
  for (const char *Path : {PT_FIRMWARE_TE, PT_FIRMWARE_FFS, PT_FIRMWARE_FV}) {
    SCOPED_TRACE(Path);
    LoadedImage I = LoadImage(Path);
    EXPECT_EQ(I.Bytes, BuiltTe());
    TeImage Te = ReadTe(BuiltTe(), "te");
    EXPECT_EQ(I.PackedAddress, Te.HeaderAddress());
    EXPECT_TRUE(I.InPlace());
    EXPECT_EQ(I.ImageBase, Te.Header.ImageBase);
    EXPECT_EQ(I.EntryRva, Te.Header.AddressOfEntryPoint);
    ASSERT_EQ(I.Sections.size(), Te.Sections.size());
    EXPECT_EQ(I.Sections[0].Name, ".text");
    EXPECT_TRUE(I.Sections[0].Executable);
    for (const ImageSection &S : I.Sections) EXPECT_FALSE(S.Writable) << S.Name;
    // The four functions other tools call inside the image, from the map.
    EXPECT_FALSE(I.MapPath.empty());
    EXPECT_EQ(I.Symbols.at("_ModuleEntryPoint"), I.EntryRva);
    for (const char *Name : {"TrailDebugPrint", "FormatVariadic", "FormatToBuffer"}) {
      uint32_t Rva = I.Symbols.at(Name);
      EXPECT_GE(Rva, I.Sections[0].Rva) << Name;
      EXPECT_LT(Rva, I.Sections[0].Rva + I.Sections[0].Size) << Name;
    }
    EXPECT_EQ(I.Symbols.count("NoSuchFunction"), 0u);
  }
}

TEST(Package, ListingGivesNameAndUserInterfaceNameOfEveryFile) {
  for (const std::vector<uint8_t> *Bytes : {&BuiltFfs(), &BuiltFv()}) {
    std::vector<FirmwareFileEntry> Files = ListFirmwareFiles(*Bytes, "input");
    ASSERT_EQ(Files.size(), 1u);
    // The text form shows the first field as a number: D9A5089A is stored as the bytes 9A 08 A5
    // D9.
    EXPECT_EQ(Files[0].NameText, "D9A5089A-0BB1-4F62-B976-971512537938");
    EXPECT_EQ(Files[0].NameBytes, PULSETRAIL_MODULE_GUID.Bytes);
    EXPECT_EQ(Files[0].NameBytes[0], 0x9A) << "Data1 is stored little-endian";
    EXPECT_EQ(Files[0].UiName, "PulseTrail");
    EXPECT_EQ(Files[0].Type, FV_FILETYPE_PEIM);
    // Size is that of the whole FFS file with its header, also when the file was found inside a
    // volume.
    EXPECT_EQ(Files[0].Size, BuiltFfs().size());
  }
}

// The command itself: a good file is shown, a damaged one ends with one
// line naming file and offset and a non-zero status.
TEST(Package, InspectCommandShowsGoodFilesAndRejectsDamagedOnes) {
  std::string Out = testing::TempDir() + "inspect_out.txt";
  // 2>&1 stands after the redirection to the file, so stderr ends up there too. The other order
  // would leave stderr on the test's own output.
  std::string Cmd =
      std::string(PT_PULSETRAIL) + " inspect " + PT_FIRMWARE_FFS + " --json > " + Out + " 2>&1";
  ASSERT_EQ(std::system(Cmd.c_str()), 0);
  std::vector<uint8_t> Text = ReadFile(Out);
  EXPECT_NE(std::string(Text.begin(), Text.end()).find("\"ui_name\": \"PulseTrail\""),
            std::string::npos);

  std::string Cut = testing::TempDir() + "cut.te";
  // 300 bytes still hold the complete 40-byte TE header, so the file begins like a good one and
  // the fault lies in what is missing after it.
  WriteFileAtomic(Cut, std::vector<uint8_t>(BuiltTe().begin(), BuiltTe().begin() + 300));
  Cmd = std::string(PT_PULSETRAIL) + " inspect " + Cut + " > " + Out + " 2>&1";
  int Status = std::system(Cmd.c_str());
  EXPECT_NE(Status, 0);
  Text = ReadFile(Out);
  std::string Message(Text.begin(), Text.end());
  // Position 0 means that the output starts with this text and nothing is printed ahead of it.
  EXPECT_EQ(Message.find("pulsetrail: " + Cut + ": offset 0x"), 0u) << Message;
  // The first newline must be the last character, which rules out a second line and also an
  // unfinished one.
  EXPECT_EQ(Message.find('\n'), Message.size() - 1) << "one line: " << Message;
}

}  // namespace
}  // namespace pulsetrail
