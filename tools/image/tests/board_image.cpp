#include "tools/image/tests/board_image.h"

#include <functional>
#include <optional>
#include <stdexcept>

#include "tools/image/bytes.h"
#include "tools/image/flash_build.h"
#include "tools/image/lzma.h"
#include "tools/image/volume_build.h"
#include "tools/image/ffs.h"
#include "tools/image/flash.h"
#include "tools/image/fv.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail::test {

const Guid BOARD_PEI_CORE = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E001");
const Guid BOARD_PLATFORM_PEIM = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E002");
const Guid BOARD_MEMORY_PEIM = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E003");
const Guid BOARD_NESTED_PEIM = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E004");
const Guid BOARD_DXE_DRIVER = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E005");
const Guid BOARD_DATA_VOLUME_NAME = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E0F0");

namespace {
const Guid LZMA_GUID = GuidFromText("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
const Guid UNKNOWN_GUIDED = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E0AA");
// The removal test in flash_edit_test.cpp spells out this same GUID as text, so the two have to
// change together.
const Guid VTF_GUID = GuidFromText("1BA0062E-C779-4582-8566-336AE8F78F09");

// Swaps the last byte of a fixed GUID, so that N alone tells the filler files apart: 0x31 gives a
// name ending in E131.
Guid Numbered(uint8_t N) {
  Guid G = GuidFromText("3C1D8B9E-5A41-4E07-9F0B-2D64A8C1E100");
  G.Bytes[15] = N;
  return G;
}

// A bare section for use inside another section's payload, where BuildFfsFile does not add the
// header. The 24-bit size counts the 4-byte header too: 40 bytes of data are stored with size 44.
std::vector<uint8_t> Section(uint8_t Type, const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> S(4 + Data.size());
  Put24(S, 0, uint32_t(S.size()));
  S[3] = Type;
  std::copy(Data.begin(), Data.end(), S.begin() + 4);
  return S;
}

std::vector<uint8_t> Lzma(const std::vector<uint8_t> &In) { return CompressLzma(In); }

// The library's volume builder, with the fixture's habits: AddBytes puts a
// file at the next 8-byte boundary whatever alignment it states (a
// hand-placed file stays where the test puts it), and Top fills all but
// Room bytes of the space below the volume-top file with a raw file.
class VolumeWriter {
 public:
  VolumeWriter(const Guid &FileSystem, bool Polarity, uint64_t Length, uint64_t Address,
               std::optional<Guid> FvName = std::nullopt)
      : B_(Shape(FileSystem, Polarity, Length, Address, FvName)) {}
  uint64_t At() const { return B_.End(); }
  uint64_t Address(uint64_t Offset) const { return B_.Address(Offset); }
  bool Polarity() const { return B_.Shape().ErasePolarity; }

  uint64_t Add(const std::function<std::vector<uint8_t>(uint64_t FileAddress)> &Make,
               uint32_t DataAlignment = 1) {
    return B_.Add(Make, DataAlignment, "fixture file");
  }
  uint64_t AddBytes(const std::vector<uint8_t> &File) {
    return Add([&](uint64_t) { return File; });
  }
  void Top(const std::vector<uint8_t> &File, uint64_t Room) {
    if (Room != 0) {
      uint64_t Start = AlignUp(At(), 8);
      AddBytes(RawFileOf(B_.Shape().Size - File.size() - Room - Start));
    }
    B_.AddTop(File, "fixture volume-top file");
  }
  std::function<std::vector<uint8_t>(uint64_t)> RawFileOf;
  std::vector<uint8_t> Finish() { return B_.Finish(); }

 private:
  static VolumeShape Shape(const Guid &FileSystem, bool Polarity, uint64_t Length, uint64_t Address,
                           std::optional<Guid> FvName) {
    VolumeShape S;
    S.Ffs3 = FileSystem == FFS3_FILE_SYSTEM_GUID;
    S.ErasePolarity = Polarity;
    S.Size = Length;
    S.Address = Address;
    S.Name = FvName;
    return S;
  }
  VolumeBuilder B_;
};

// A file of Size patterned bytes. Types other than raw get the data wrapped in one raw section; a
// raw file carries it straight after the header, so its size and checksums are redone by hand.
std::vector<uint8_t> RawFile(const Guid &Name, uint8_t Type, uint32_t Size, uint8_t Fill,
                             bool Polarity) {
  std::vector<uint8_t> Data(Size);
  for (uint32_t I = 0; I < Size; ++I) Data[I] = uint8_t(Fill + I * 7);
  if (Type == FV_FILETYPE_RAW) {
    // A raw file has no sections: build it with one, then drop the header.
    std::vector<uint8_t> F = BuildFfsFile(Name, Type, 0, {}, Polarity);
    F.insert(F.end(), Data.begin(), Data.end());
    // The size has to be in place before the header is summed, since bytes 20 to 22 are part of
    // that sum. For 0x1234 bytes of data it is 0x124C.
    Put24(F, 20, uint32_t(F.size()));
    uint8_t Sum = 0;
    for (size_t I = FFS_HEADER_SIZE; I < F.size(); ++I) Sum = uint8_t(Sum + F[I]);
    // Without the checksum attribute, byte 17 keeps what BuildFfsFile put there.
    if (F[19] & FFS_ATTRIB_CHECKSUM) F[17] = uint8_t(0x100 - Sum);
    F[16] = 0;
    Sum = 0;
    for (size_t I = 0; I < FFS_HEADER_SIZE; ++I) {
      // The header sum leaves out the data checksum (17) and the state byte (23). The state byte
      // changes with the erase polarity, while the checksum does not.
      if (I != 17 && I != 23) Sum = uint8_t(Sum + F[I]);
    }
    F[16] = uint8_t(0x100 - Sum);
    return F;
  }
  return BuildFfsFile(Name, Type, 0, {{EFI_SECTION_RAW, Data}}, Polarity);
}

// A 0x4000-byte volume to be put inside a file. Address is where the volume itself will sit in
// memory and matters for the PEIM variant, whose TE image is rebased. The driver variant stays a
// PE32 and is built with address 0.
std::vector<uint8_t> NestedVolume(uint64_t Address, bool WithPeim) {
  VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, 0x4000, Address);
  if (WithPeim) {
    V.Add(
        [&](uint64_t A) {
          return FixturePeimFile(BOARD_NESTED_PEIM, "NestedPeim", MakeTinyPe(4), A, true);
        },
        16);
  } else {
    V.AddBytes(BuildFfsFile(
        BOARD_DXE_DRIVER, FV_FILETYPE_DRIVER, 0,
        {{EFI_SECTION_PE32, MakeTinyPe(5)}, {EFI_SECTION_USER_INTERFACE, Ucs2Name("BoardDxe")}},
        true));
  }
  V.AddBytes(RawFile(Numbered(0x20), FV_FILETYPE_FREEFORM, 300, 0x40, true));
  return V.Finish();
}

// A PE32 built from fixed header values: the fields MakeTinyPe varies.
void PutPeHeaders(std::vector<uint8_t> &B, uint32_t Alignment, uint32_t TextRva, uint32_t RelocRva,
                  uint32_t End, bool Strip) {
  B[0] = 'M';
  B[1] = 'Z';
  Put32(B, 0x3C, 0x40);
  Put32(B, 0x40, 0x00004550);
  const size_t Coff = 0x44, Opt = 0x58, Table = Opt + 0xE0;
  Put16(B, Coff, MACHINE_IA32);
  Put16(B, Coff + 2, 2);
  Put16(B, Coff + 16, 0xE0);
  Put16(B, Coff + 18, uint16_t(0x0102 | (Strip ? 0x0001 : 0)));
  Put16(B, Opt, PE32_MAGIC);
  Put32(B, Opt + 4, 0x40);
  Put32(B, Opt + 16, TextRva);
  Put32(B, Opt + 20, TextRva);
  Put32(B, Opt + 24, RelocRva);
  Put32(B, Opt + 28, 0x400000);
  Put32(B, Opt + 32, Alignment);
  Put32(B, Opt + 36, Alignment);
  Put32(B, Opt + 56, End);
  Put32(B, Opt + 60, TextRva);
  Put16(B, Opt + 68, 11);
  Put32(B, Opt + 92, 16);
  if (!Strip) {
    Put32(B, Opt + 96 + 5 * 8, RelocRva);
    Put32(B, Opt + 96 + 5 * 8 + 4, 12);
  }
  auto Header = [&](size_t At, const char *Name, uint32_t Rva, uint32_t Size, uint32_t Flags) {
    for (size_t I = 0; Name[I] != 0; ++I) B[At + I] = uint8_t(Name[I]);
    Put32(B, At + 8, Size);
    Put32(B, At + 12, Rva);
    Put32(B, At + 16, Size);
    Put32(B, At + 20, Rva);
    Put32(B, At + 36, Flags);
  };
  Header(Table, ".text", TextRva, 0x40, 0x60000020);
  Header(Table + 40, ".reloc", RelocRva,
         Strip                           ? 0
         : AlignUp(12, Alignment) > 0x40 ? 0x40
                                         : uint32_t(AlignUp(12, Alignment)),
         0x42000040);
}
// Adds a PEIM file of a tiny PE32 image (Seed picks it) rebased where it
// lands, 16-byte aligned; Type other than PEIM (a PEI core) is set in the
// header with its checksum kept.
void AddTinyPeim(VolumeWriter &V, const Guid &Name, const char *Ui, uint8_t Seed, uint8_t Type) {
  V.Add(
      [=](uint64_t A) {
        std::vector<uint8_t> F = FixturePeimFile(Name, Ui, MakeTinyPe(Seed), A, true);
        if (Type != FV_FILETYPE_PEIM) {
          F[18] = Type;
          F[16] = uint8_t(F[16] + FV_FILETYPE_PEIM - Type);
        }
        return F;
      },
      16);
}

}  // namespace

std::vector<uint8_t> MakeTinyPe(uint8_t Seed, uint32_t Alignment, bool Strip) {
  const uint32_t HeadersEnd = 0x58 + 0xE0 + 80;
  // With the default alignment of 0x10 the headers end at 0x188, .text starts at 0x190, .reloc at
  // 0x1D0, and the file is 0x1E0 bytes long.
  uint32_t TextRva = uint32_t(AlignUp(HeadersEnd, Alignment));
  uint32_t RelocRva = uint32_t(AlignUp(TextRva + 0x40, Alignment));
  uint32_t RelocSize = uint32_t(std::min<uint64_t>(AlignUp(12, Alignment), 0x40));
  uint32_t End = RelocRva + (Strip ? 0 : RelocSize);
  std::vector<uint8_t> B(AlignUp(End, Alignment), 0);
  PutPeHeaders(B, Alignment, TextRva, RelocRva, uint32_t(AlignUp(End, Alignment)), Strip);
  // mov eax, [abs]; mov ecx, imm32 (a pointer); xor eax, eax; ret, then data.
  std::vector<uint8_t> Code = {0xA1, 0, 0, 0, 0, 0xB9, 0, 0, 0, 0, 0x31, 0xC0, 0xC3};
  std::copy(Code.begin(), Code.end(), B.begin() + TextRva);
  // The operands of the two mov instructions point into the data half of .text. In the default
  // layout they hold 0x4001B0 and 0x4001B4, and these are the two places a rebase must change.
  Put32(B, TextRva + 1, 0x400000 + TextRva + 0x20);
  Put32(B, TextRva + 6, 0x400000 + TextRva + 0x24);
  for (uint32_t I = 0x20; I < 0x40; ++I) B[TextRva + I] = uint8_t(Seed * 31 + I);
  if (!Strip) {
    Put32(B, RelocRva, 0);
    Put32(B, RelocRva + 4, 12);
    // Type 3 (a 32-bit address) in the top four bits, the offset from the block's page in the
    // lower twelve. The page is 0, so the offset is the RVA itself and must stay below 0x1000:
    // 0x3191 and 0x3196 in the default layout.
    Put16(B, RelocRva + 8, uint16_t(0x3000 | (TextRva + 1)));
    Put16(B, RelocRva + 10, uint16_t(0x3000 | (TextRva + 6)));
  }
  return B;
}

std::vector<uint8_t> FixturePadFile(uint32_t Size, bool Polarity) {
  return BuildPadFile(Size, Polarity);
}

std::vector<uint8_t> FixturePeimFile(const Guid &Name, const std::string &UiName,
                                     const std::vector<uint8_t> &PeBytes, uint64_t FileAddress,
                                     bool Polarity) {
  PeImage Pe = ReadPe(PeBytes, "fixture PE32");
  TeImage Te = BuildTe(Pe, PeBytes, "fixture PE32");
  uint32_t Alignment = Pe.SectionAlignment;
  uint32_t FileAlignment = FfsAlignmentBytes(FfsAlignmentAttribute(Alignment));
  auto Build = [&]() {
    FfsSectionInput TeSection{EFI_SECTION_TE, Te.Bytes, Alignment,
                              (Te.Header.StrippedSize - TE_HEADER_SIZE) % Alignment};
    return BuildFfsFile(Name, FV_FILETYPE_PEIM, FileAlignment,
                        {{EFI_SECTION_PEI_DEPEX, {DEPEX_TRUE, DEPEX_END}},
                         TeSection,
                         {EFI_SECTION_USER_INTERFACE, Ucs2Name(UiName)}},
                        Polarity);
  };
  std::vector<uint8_t> Draft = Build();
  uint64_t TeOffset = SectionDataOffset(Draft, EFI_SECTION_TE, "fixture", Polarity);
  RebaseTe(Te, FileAddress + TeOffset, Alignment, "fixture TE");
  return Build();
}

std::vector<uint8_t> BuildBoardImage(const BoardOptions &Options) {
  std::vector<uint8_t> Flash(BOARD_SIZE, 0xFF);
  // Descriptor 0-0xFFF, platform data 0x1000-0x20FFF (bytes of a pattern),
  // ME 0x21000-0x7FFFFF left erased, BIOS 0x800000-0xFFFFFF, GbE unused. The
  // ME region holds no ME firmware: data there that is not would keep
  // independent readers from reading the image at all.
  WriteFlashDescriptor(
      Flash, ParseFlashLayout("pdr=0x1000-0x20FFF,me=0x21000-0x7FFFFF,bios=0x800000-0xFFFFFF"));
  for (size_t I = BOARD_PLATFORM_DATA; I < BOARD_PLATFORM_DATA_END; ++I) {
    Flash[I] = uint8_t(I * 13 >> 3);
  }

  auto Put = [&](const std::vector<uint8_t> &V, uint64_t At) {
    std::copy(V.begin(), V.end(), Flash.begin() + At);
  };

  // Data volume: FFS3, erase polarity 0, named.
  {
    VolumeWriter V(FFS3_FILE_SYSTEM_GUID, false, 0x100000, BOARD_BASE + BOARD_DATA_VOLUME,
                   BOARD_DATA_VOLUME_NAME);
    V.AddBytes(RawFile(Numbered(1), FV_FILETYPE_RAW, 0x1234, 0x11, false));
    V.AddBytes(RawFile(Numbered(2), FV_FILETYPE_FREEFORM, 0x800, 0x22, false));
    V.AddBytes(RawFile(Numbered(3), FV_FILETYPE_RAW, 77, 0x33, false));
    Put(V.Finish(), BOARD_DATA_VOLUME);
  }
  // DXE volume: nested content.
  {
    VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, 0x200000, BOARD_BASE + BOARD_DXE_VOLUME);
    // An LZMA GUID-defined section around a volume image of a driver.
    std::vector<uint8_t> Inner = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, NestedVolume(0, false));
    std::vector<uint8_t> Packed = Lzma(Inner);
    std::vector<uint8_t> Guided(20 + Packed.size(), 0);
    std::copy(LZMA_GUID.Bytes.begin(), LZMA_GUID.Bytes.end(), Guided.begin());
    Put16(Guided, 16, 24);    // DataOffset: after the 24-byte header
    Put16(Guided, 18, 0x01);  // processing required
    std::copy(Packed.begin(), Packed.end(), Guided.begin() + 20);
    std::vector<uint8_t> Compressed =
        BuildFfsFile(Numbered(0x10), FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 0,
                     {{EFI_SECTION_GUID_DEFINED, Guided}}, true);
    V.AddBytes(Compressed);
    // An uncompressed volume image holding a PEIM, rebased where it sits:
    // file data 16-aligned, the volume inside 0x20 bytes further.
    V.Add(
        [&](uint64_t A) {
          // Volume image section contents start at file data + 4 (+ pad).
          uint64_t InnerAt = A + FFS_HEADER_SIZE + 0x1C + 4;
          std::vector<uint8_t> Nested = NestedVolume(InnerAt, true);
          // A RAW section first so the volume inside starts 0x20 past the file data.
          return BuildFfsFile(Numbered(0x11), FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 16,
                              {{EFI_SECTION_RAW, std::vector<uint8_t>(0x18, 0)},
                               {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Nested}},
                              true);
        },
        16);
    // A compression section of type "not compressed" around a raw section.
    std::vector<uint8_t> Raw = Section(EFI_SECTION_RAW, std::vector<uint8_t>(40, 0x5A));
    std::vector<uint8_t> NotCompressed(5 + Raw.size(), 0);
    Put32(NotCompressed, 0, uint32_t(Raw.size()));
    std::copy(Raw.begin(), Raw.end(), NotCompressed.begin() + 5);
    V.AddBytes(BuildFfsFile(Numbered(0x12), FV_FILETYPE_FREEFORM, 0,
                            {{EFI_SECTION_COMPRESSION, NotCompressed}}, true));
    // A GUID-defined section of an unknown kind that needs processing.
    std::vector<uint8_t> Unknown(20 + 64, 0xC3);
    std::fill(Unknown.begin(), Unknown.begin() + 20, 0);
    std::copy(UNKNOWN_GUIDED.Bytes.begin(), UNKNOWN_GUIDED.Bytes.end(), Unknown.begin());
    Put16(Unknown, 16, 24);
    Put16(Unknown, 18, 0x01);
    V.AddBytes(BuildFfsFile(Numbered(0x13), FV_FILETYPE_FREEFORM, 0,
                            {{EFI_SECTION_GUID_DEFINED, Unknown}}, true));
    Put(V.Finish(), BOARD_DXE_VOLUME);
  }
  // PEI volume at the top.
  {
    VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, BOARD_PEI_VOLUME_SIZE,
                   BOARD_BASE + BOARD_PEI_VOLUME);
    V.RawFileOf = [](uint64_t Size) {
      return RawFile(Numbered(0x31), FV_FILETYPE_RAW, uint32_t(Size - 24), 0x66, true);
    };
    auto Peim = [&](const Guid &Name, const char *Ui, uint8_t Seed,
                    uint8_t Type = FV_FILETYPE_PEIM) { AddTinyPeim(V, Name, Ui, Seed, Type); };
    Peim(BOARD_PEI_CORE, "PeiCore", 1, FV_FILETYPE_PEI_CORE);
    V.AddBytes(FixturePadFile(0x40, true));
    Peim(BOARD_PLATFORM_PEIM, "PlatformPei", 2);
    V.AddBytes(RawFile(Numbered(0x30), FV_FILETYPE_RAW, 0x99, 0x44, true));
    Peim(BOARD_MEMORY_PEIM, "MemoryInit", 3);
    if (!Options.HandPlaced.empty()) {
      uint64_t P = AlignUp(V.At(), 8);
      while ((V.Address(P) + FFS_HEADER_SIZE) % 16 != 8) P += 8;
      if (P != AlignUp(V.At(), 8)) {
        while (P - AlignUp(V.At(), 8) < FFS_HEADER_SIZE) P += 16;
        V.AddBytes(FixturePadFile(uint32_t(P - AlignUp(V.At(), 8)), true));
      }
      uint64_t At = V.AddBytes(Options.HandPlaced);
      if (Options.HandPlacedAt) *Options.HandPlacedAt = BOARD_PEI_VOLUME + At;
    }
    // The volume-top file: a SEC file whose raw section ends with the reset
    // vector (a near jump back into the volume) in the last 16 bytes.
    std::vector<uint8_t> Reset(36, 0x90);
    Reset[36 - 16] = 0xE9;
    Put32(Reset, 36 - 15, uint32_t(-0x1000));
    std::vector<uint8_t> Vtf =
        BuildFfsFile(VTF_GUID, FV_FILETYPE_SECURITY_CORE, 0, {{EFI_SECTION_RAW, Reset}}, true);
    V.Top(Vtf, Options.PeiFreeSpace);
    Put(V.Finish(), BOARD_PEI_VOLUME);
  }
  return Flash;
}

std::vector<uint8_t> FixtureLzma(const std::vector<uint8_t> &In) { return Lzma(In); }

namespace {

// A PEI volume of Length bytes at Address: the core and two PEIMs as TE
// images rebased where they sit, a pad, a raw file, free space and the
// volume-top file.
std::vector<uint8_t> SmallPeiVolume(uint64_t Length, uint64_t Address) {
  VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, Length, Address);
  auto Peim = [&](const Guid &Name, const char *Ui, uint8_t Seed, uint8_t Type) {
    AddTinyPeim(V, Name, Ui, Seed, Type);
  };
  Peim(BOARD_PEI_CORE, "PeiCore", 1, FV_FILETYPE_PEI_CORE);
  V.AddBytes(FixturePadFile(0x40, true));
  Peim(BOARD_PLATFORM_PEIM, "PlatformPei", 2, FV_FILETYPE_PEIM);
  V.AddBytes(RawFile(Numbered(0x30), FV_FILETYPE_RAW, 0x30, 0x44, true));
  std::vector<uint8_t> Reset(36, 0x90);
  Reset[36 - 16] = 0xE9;
  Put32(Reset, 36 - 15, uint32_t(-0x400));
  V.Top(BuildFfsFile(VTF_GUID, FV_FILETYPE_SECURITY_CORE, 0, {{EFI_SECTION_RAW, Reset}}, true), 0);
  return V.Finish();
}

}  // namespace

std::vector<SeedImage> BuildSeedImages() {
  std::vector<SeedImage> Out;
  {
    VolumeWriter V(FFS3_FILE_SYSTEM_GUID, false, 0x1000, 0xFFFFF000, BOARD_DATA_VOLUME_NAME);
    V.AddBytes(RawFile(Numbered(1), FV_FILETYPE_RAW, 0x234, 0x11, false));
    V.AddBytes(RawFile(Numbered(2), FV_FILETYPE_FREEFORM, 0x80, 0x22, false));
    V.AddBytes(RawFile(Numbered(3), FV_FILETYPE_RAW, 77, 0x33, false));
    Out.push_back({"ffs3-data.fv", V.Finish()});
  }
  {
    VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, 0x1000, 0xFFFFF000);
    std::vector<uint8_t> Inner = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, NestedVolume(0, false));
    std::vector<uint8_t> Packed = Lzma(Inner);
    std::vector<uint8_t> Guided(20 + Packed.size(), 0);
    std::copy(LZMA_GUID.Bytes.begin(), LZMA_GUID.Bytes.end(), Guided.begin());
    Put16(Guided, 16, 24);
    Put16(Guided, 18, 0x01);
    std::copy(Packed.begin(), Packed.end(), Guided.begin() + 20);
    V.AddBytes(BuildFfsFile(Numbered(0x10), FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 0,
                            {{EFI_SECTION_GUID_DEFINED, Guided}}, true));
    std::vector<uint8_t> Raw = Section(EFI_SECTION_RAW, std::vector<uint8_t>(40, 0x5A));
    std::vector<uint8_t> NotCompressed(5 + Raw.size(), 0);
    Put32(NotCompressed, 0, uint32_t(Raw.size()));
    std::copy(Raw.begin(), Raw.end(), NotCompressed.begin() + 5);
    V.AddBytes(BuildFfsFile(Numbered(0x12), FV_FILETYPE_FREEFORM, 0,
                            {{EFI_SECTION_COMPRESSION, NotCompressed}}, true));
    Out.push_back({"lzma.fv", V.Finish()});
  }
  {
    const uint64_t Address = 0xFFFFB000;
    VolumeWriter V(FFS2_FILE_SYSTEM_GUID, true, 0x5000, Address);
    V.Add(
        [&](uint64_t A) {
          uint64_t InnerAt = A + FFS_HEADER_SIZE + 0x1C + 4;
          return BuildFfsFile(Numbered(0x11), FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, 16,
                              {{EFI_SECTION_RAW, std::vector<uint8_t>(0x18, 0)},
                               {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, NestedVolume(InnerAt, true)}},
                              true);
        },
        16);
    Out.push_back({"nested.fv", V.Finish()});
  }
  Out.push_back({"pei.fv", SmallPeiVolume(0x2000, 0xFFFFE000)});
  {
    // Descriptor region 0-0xFFF, BIOS 0x1000-0x3FFF holding the PEI volume.
    std::vector<uint8_t> Flash(0x1000, 0xFF);
    Put32(Flash, 0x10, 0x0FF0A55A);
    Put32(Flash, 0x14, 0x00040003);
    Put32(Flash, 0x40, 0x00000000);
    Put32(Flash, 0x44, 0x00030001);
    Put32(Flash, 0x48, 0x00007FFF);
    Put32(Flash, 0x4C, 0x00007FFF);
    Put32(Flash, 0x50, 0x00007FFF);
    std::vector<uint8_t> Pei = SmallPeiVolume(0x3000, 0xFFFFD000);
    Flash.insert(Flash.end(), Pei.begin(), Pei.end());
    Out.push_back({"descriptor.bin", Flash});
  }
  return Out;
}

}  // namespace pulsetrail::test
