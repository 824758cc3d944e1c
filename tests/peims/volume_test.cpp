// The test volume as the dispatcher finds it: each PEIM with its name, its
// dependency expression and its image, TE in place or PE32 relocated.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/common/error.h"
#include "tools/common/file_io.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/pei_services.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/flash_edit.h"
#include "tools/emulate/peim_image.h"
#include "tools/image/pe.h"
#include "tools/image/reloc.h"
#include "tools/image/bytes.h"
#include "tools/image/volume_build.h"
#include "tools/image/walk.h"

namespace pulsetrail::emu {
namespace {

// The TE images are rebased to run at one address, so in-place checks hold only with the base they
// were built for. This equals the volume builder's default --address, 1 MiB below 4 GiB.
constexpr uint32_t VOLUME_BASE = 0xFFF00000;

// The names are listed in the order the files sit in the volume, and the indexes used below (1
// consumer, 2 hello, 3 producer) rest on that order. Adding or reordering modules means updating
// them too.
TEST(TestVolume, HoldsTheModulesWithTheirNamesDepexAndImages) {
  std::vector<uint8_t> Volume = ReadFile(PT_PEIMS_FV);
  std::vector<PeimFile> Files = FindPeims(Volume, VOLUME_BASE, PT_PEIMS_FV);
  ASSERT_EQ(Files.size(), 4u);
  const char *Names[] = {"PulseTrail", "consumer", "hello", "producer"};
  for (size_t I = 0; I < Files.size(); ++I) {
    EXPECT_EQ(Files[I].UiName, Names[I]);
    EXPECT_FALSE(MapBeside(PT_PEIMS_FV, Files[I]).empty()) << Names[I];
  }
  EXPECT_EQ(GuidText(Files[2].Name), PT_HELLO_GUID);
  EXPECT_EQ(Files[1].Depex->at(0), 0x02);  // PUSH the answer PPI
  EXPECT_EQ(Files[2].ImageForm, PeimFile::Form::Pe32);
  // hello is left out because its PE32 image has to be relocated into memory, while these three
  // run where the volume holds them.
  for (size_t I : {0, 1, 3}) {
    LoadedImage Te = TeInPlace(Files[I], Volume);
    EXPECT_EQ(Te.LoadAddress, Files[I].ImageAddress);
    // Symbols come from the map, so it has to be attached before the lookup, and at() throws if
    // the entry symbol is absent. Comparing it with EntryRva ties the map to the image header.
    AttachMap(Te, MapBeside(PT_PEIMS_FV, Files[I]));
    EXPECT_EQ(Te.Symbols.at("_ModuleEntryPoint"), Te.EntryRva) << Names[I];
  }
  // The file record still describes the full volume but the buffer ends after 256 bytes, so the
  // image range runs past it and has to raise an error instead of being read.
  EXPECT_THROW(TeInPlace(Files[1], std::vector<uint8_t>(Volume.begin(), Volume.begin() + 0x100)),
               Error);
}

// Loads hello twice, at its link base and at another address, and compares the two byte by byte.
TEST(TestVolume, Pe32IsRelocatedToItsLoadAddress) {
  std::vector<uint8_t> Volume = ReadFile(PT_PEIMS_FV);
  PeimFile Hello = FindPeims(Volume, VOLUME_BASE, PT_PEIMS_FV).at(2);
  std::vector<uint8_t> Pe = ReadFile(PT_HELLO_EFI);
  PeImage Header = ReadPe(Pe, PT_HELLO_EFI);
  // At the link base the relocation difference is zero, which makes this copy the reference for
  // the moved one.
  LoadedImage AtBase = Pe32Loaded(Hello, Volume, Header.ImageBase);
  constexpr uint32_t Moved = 0x00200000;
  LoadedImage Elsewhere = Pe32Loaded(Hello, Volume, Moved);
  EXPECT_EQ(Elsewhere.EntryAddress(), Moved + Header.AddressOfEntryPoint);
  ASSERT_EQ(AtBase.Bytes.size(), Elsewhere.Bytes.size());
  // Every relocated word moved by the difference; nothing else changed.
  DataDirectory R = Header.Directory(DIRECTORY_BASE_RELOCATION);
  ASSERT_NE(R.Size, 0u);
  // Sites are addressed by RVA, so they are read from the loaded image, where an RVA is a plain
  // index, and not from the file bytes. An empty list would let the loop below pass without
  // checking anything.
  std::vector<RelocationSite> Sites =
      ReadRelocations(ByteView(AtBase.Bytes, "hello"), R.VirtualAddress, R.Size);
  ASSERT_FALSE(Sites.empty());
  std::vector<bool> Relocated(AtBase.Bytes.size(), false);
  for (const RelocationSite &S : Sites) {
    uint32_t Old, New;
    // A relocation site need not be aligned, hence memcpy. The unsigned subtraction wraps modulo
    // 2^32, so it also works for a move downwards.
    std::memcpy(&Old, &AtBase.Bytes[S.Rva], 4);
    std::memcpy(&New, &Elsewhere.Bytes[S.Rva], 4);
    EXPECT_EQ(New - Old, Moved - Header.ImageBase);
    // Marks all four bytes of the word, since the comparison below goes byte by byte and a
    // relocated word may differ in just some of them.
    for (int K = 0; K < 4; ++K) Relocated[S.Rva + K] = true;
  }
  for (size_t I = 0; I < AtBase.Bytes.size(); ++I) {
    if (!Relocated[I]) {
      ASSERT_EQ(AtBase.Bytes[I], Elsewhere.Bytes[I]) << "offset " << I;
    }
  }
}

// A PE32 PEIM linked elsewhere than it sits is loaded and relocated by the
// core, so the volume holding it is whole and can be edited; one that
// cannot be relocated can only run where it sits, and there it would crash.
TEST(TestVolume, APe32LinkedElsewhereIsLoadedNotDamageUnlessItCannotBeRelocated) {
  const std::vector<uint8_t> Volume = ReadFile(PT_PEIMS_FV);
  uint64_t Pe32 = 0;
  ForEachFile(ReadFlashImage(Volume, PT_PEIMS_FV).Volumes,
              [&](const FileNode &F, const VolumeNode &) {
                ForEachSection(F.Sections, [&](const SectionNode &S) {
                  if (S.Xip && S.Xip->Kind == "PE32") Pe32 = S.DataOffset;
                });
              });
  ASSERT_NE(Pe32, 0u);
  uint32_t NtHeader = 0;
  std::memcpy(&NtHeader, &Volume[Pe32 + 0x3C], 4);
  const size_t Characteristics = Pe32 + NtHeader + 4 + 18;
  struct Case {
    const char *Name;
    uint16_t Set;        // bits set in the file header's Characteristics
    const char *Damage;  // "" for none
  } Cases[] = {
      {"relocatable", 0, ""},
      {"relocations stripped", 0x0001, "runs in place at 0x400000 but sits at"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Bytes = Volume;
    Bytes[Characteristics] |= uint8_t(C.Set);
    const FlashImage I = ReadFlashImage(Bytes, "peims.fv");
    std::string All;
    for (const std::string &P : I.AllProblems()) All += P + "\n";
    if (*C.Damage == 0) {
      EXPECT_EQ(All, "");
      EXPECT_EQ(RemoveFile(I, "hello", {}).Image.size(), Bytes.size());
      EXPECT_FALSE(ExtractFromImage(I, "hello", ExtractPart::File).empty());
    } else {
      EXPECT_NE(All.find(C.Damage), std::string::npos) << All;
      try {
        RemoveFile(I, "consumer", {});
        ADD_FAILURE() << "an edit of the damaged volume was not refused";
      } catch (const Error &E) {
        EXPECT_NE(std::string(E.what()).find("is damaged"), std::string::npos) << E.what();
      }
    }
  }
}

}  // namespace
}  // namespace pulsetrail::emu

namespace pulsetrail::emu {
namespace {

// No base is passed to LayOutFlash, so it has to work it out. The 2 MiB image gives 4 GiB -
// 0x200000 = 0xFFE00000, and its volume at offset 0x100000 then lands at 0xFFF00000, the same
// place as the volume alone.
TEST(FlashLayout, AVolumeWhereItsImagesRunAndAFlashImageEndingAt4GiB) {
  std::vector<uint8_t> Volume = ReadFile(PT_PEIMS_HANG_FV);
  // A 2 MiB flash image with the volume in its upper half: at 0xFFF00000.
  std::vector<uint8_t> Flash(0x200000, 0xFF);
  std::copy(Volume.begin(), Volume.end(), Flash.begin() + 0x100000);
  for (const auto &[Bytes, Base] :
       {std::pair{Volume, 0xFFF00000u}, std::pair{Flash, 0xFFE00000u}}) {
    FlashLayout L = LayOutFlash(Bytes, PT_PEIMS_HANG_FV);
    EXPECT_EQ(L.Base, Base);
    ASSERT_EQ(L.Volumes, std::vector<uint32_t>{0xFFF00000u});
    ASSERT_EQ(L.Modules.size(), 5u);
    for (const FlashModule &M : L.Modules) {
      EXPECT_EQ(M.Problem, "") << M.File.Label();
      EXPECT_FALSE(M.Image.Symbols.empty()) << M.File.Label();
    }
    // Module indexes follow file order; the name check guards the choice of hello. As a PE32
    // module it gets a load address outside the flash, from LoadArea up to but not including Base.
    const FlashModule &Hello = L.Modules[3];
    ASSERT_EQ(Hello.File.UiName, "hello");
    EXPECT_GE(Hello.Image.LoadAddress, L.LoadArea);
    EXPECT_LT(Hello.Image.LoadAddress, L.Base);
    const FlashModule &Hang = L.Modules[2];
    // The exact entry address gives the bare symbol, and an address inside the function gives the
    // symbol plus a hexadecimal offset.
    EXPECT_EQ(SymbolAt(L, Hang.Image.EntryAddress()), "hang _ModuleEntryPoint");
    EXPECT_EQ(SymbolAt(L, Hang.Image.EntryAddress() + 3), "hang _ModuleEntryPoint+0x3");
    // This compares pointers, not contents: ModuleAt returns the element inside L.Modules, so the
    // result is tied to the lifetime of L.
    EXPECT_EQ(ModuleAt(L, Hello.Image.EntryAddress()), &Hello);
  }
  // The same volume moved: its TE images no longer run where they sit.
  std::vector<uint8_t> Moved(0x100000 + 0x2000, 0xFF);  // the volume 4 KiB lower
  // Ending at 4 GiB, 0x102000 bytes start at 0xFFEFE000, so the volume at offset 0x1000 lands at
  // 0xFFEFF000 instead of 0xFFF00000. The layout still succeeds and reports the trouble per module
  // in Problem.
  std::copy(Volume.begin(), Volume.end(), Moved.begin() + 0x1000);
  FlashLayout L = LayOutFlash(Moved, "moved.bin");
  EXPECT_NE(L.Modules.at(0).Problem.find("cannot run in place"), std::string::npos)
      << L.Modules[0].Problem;
  // With no volume to find, the call throws rather than returning an empty layout.
  EXPECT_THROW(LayOutFlash(std::vector<uint8_t>(0x1000, 0xFF), "blank.bin"), Error);
}

}  // namespace
}  // namespace pulsetrail::emu

namespace pulsetrail::emu {
namespace {

// The file-system services over the test volume in guest memory: volumes,
// files by type, sections by type, as a PEIM walking the flash sees them.
TEST(FfsServices, WalkTheTestVolume) {
  std::vector<uint8_t> Volume = ReadFile(PT_PEIMS_FV);
  constexpr uint32_t RAM = 0x10000, SERVICES = 0x20000;
  RegionMemory Memory;
  Memory.Add(VOLUME_BASE, uint32_t(Volume.size()), false, "flash");
  Memory.Load(VOLUME_BASE, Volume);
  // Three words of this region serve as output slots: RAM for the volume handle, RAM + 4 for the
  // file handle, RAM + 8 for the section data pointer.
  Memory.Add(RAM, 0x100, true, "the stack");
  PeiPhase Phase;
  Phase.ServicesPointer = SERVICES;
  Phase.Volumes = {VOLUME_BASE};
  // Puts the services pointer in front as argument 0, the way a PEIM calls a service, so the lists
  // below start with the second argument. Arguments past the end read as 0.
  auto Call = [&](PeiService S, std::vector<uint32_t> Args) {
    Args.insert(Args.begin(), SERVICES);
    return CallService(
               Phase, Memory, uint32_t(S),
               [&](uint32_t N) -> std::optional<uint32_t> { return N < Args.size() ? Args[N] : 0; })
        .Status;
  };
  EXPECT_EQ(Call(PeiService::FfsFindNextVolume, {0, RAM}), STATUS_SUCCESS);
  EXPECT_EQ(Memory.Read32(RAM), VOLUME_BASE);
  // Volumes are numbered from 0, so instance 1 is past the single one registered.
  EXPECT_EQ(Call(PeiService::FfsFindNextVolume, {1, RAM}), STATUS_NOT_FOUND);

  std::vector<PeimFile> Expected = FindPeims(Volume, VOLUME_BASE, PT_PEIMS_FV);
  Memory.Write32(RAM + 4, 0);  // start from the first file
  std::vector<uint32_t> Found;
  // The handle at RAM + 4 is both input and output: each success replaces it with the file found,
  // and the next call continues from there. The loop ends on the first other status.
  while (Call(PeiService::FfsFindNextFile, {FV_FILETYPE_PEIM, VOLUME_BASE, RAM + 4}) ==
         STATUS_SUCCESS) {
    Found.push_back(*Memory.Read32(RAM + 4));
  }
  ASSERT_EQ(Found.size(), Expected.size());
  for (size_t I = 0; I < Found.size(); ++I) EXPECT_EQ(Found[I], Expected[I].FileAddress);
  Memory.Write32(RAM + 4, 0);
  EXPECT_EQ(Call(PeiService::FfsFindNextFile, {FV_FILETYPE_DRIVER, VOLUME_BASE, RAM + 4}),
            STATUS_NOT_FOUND);

  // hello carries a PE32 section ("MZ"), consumer a TE section ("VZ").
  ASSERT_EQ(
      Call(PeiService::FfsFindSectionData, {EFI_SECTION_PE32, Expected[2].FileAddress, RAM + 8}),
      STATUS_SUCCESS);
  EXPECT_EQ(*Memory.Read32(RAM + 8), Expected[2].ImageAddress);
  // The first read yields the section's data address, the second the bytes there. Little-endian
  // "MZ" (0x4D, 0x5A) reads as 0x5A4D.
  EXPECT_EQ(*Memory.Read32(*Memory.Read32(RAM + 8)) & 0xFFFF, 0x5A4Du);
  ASSERT_EQ(
      Call(PeiService::FfsFindSectionData, {EFI_SECTION_TE, Expected[1].FileAddress, RAM + 8}),
      STATUS_SUCCESS);
  EXPECT_EQ(*Memory.Read32(*Memory.Read32(RAM + 8)) & 0xFFFF, 0x5A56u);
  EXPECT_EQ(
      Call(PeiService::FfsFindSectionData, {EFI_SECTION_TE, Expected[2].FileAddress, RAM + 8}),
      STATUS_NOT_FOUND);
  // A handle that is no file of the volume.
  Memory.Write32(RAM + 4, VOLUME_BASE + 4);
  EXPECT_EQ(Call(PeiService::FfsFindNextFile, {0, VOLUME_BASE, RAM + 4}), STATUS_NOT_FOUND);
}

// Volumes nested in FV-image files deeper than the image walk opens stop
// there: the volume past the limit is not announced, the reason given, and
// the module inside it is not laid out.
TEST(FlashLayout, VolumesNestedPastTheWalksLimitStopThere) {
  VolumeShape Shape;
  Shape.Address = 0xFFF00000;
  std::vector<uint8_t> Fv =
      BuildVolume(Shape, {ReadVolumeFileInput(ReadFile(PT_HELLO_EFI), "hello.efi", {})}, {}).Bytes;
  for (unsigned Level = 0; Level <= MAX_NESTING; ++Level) {
    VolumeFileSettings S;
    S.Name = *ParseGuid(fmt::format("8E4A0C30-3B5D-4F6E-9A70-1C2D3E4F5A{:02X}", Level));
    Fv = BuildVolume(Shape, {ReadVolumeFileInput(Fv, "level", S)}, {}).Bytes;
  }
  FlashLayout L = LayOutFlash(Fv, "nested.fv");
  EXPECT_TRUE(L.Modules.empty());
  // The volume dispatched, the ones the walk opened inside it, and the one
  // past the limit.
  ASSERT_EQ(L.Reached.size(), MAX_NESTING + 2);
  EXPECT_NE(L.Reached.back().Problem.find("nesting limit"), std::string::npos)
      << L.Reached.back().Problem;
  for (size_t K = 0; K + 1 < L.Reached.size(); ++K) EXPECT_EQ(L.Reached[K].Problem, "");
}

}  // namespace
}  // namespace pulsetrail::emu
