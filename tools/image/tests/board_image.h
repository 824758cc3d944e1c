// A realistic board flash built by the tests themselves: 16 MiB with a
// flash descriptor, a platform data region of data, an erased ME region and,
// at the top of the BIOS region, three volumes:
//  - a data volume (FFS3, erase polarity 0, extended header) of raw and
//    freeform files;
//  - a DXE volume (FFS2, polarity 1) with an LZMA-compressed volume image
//    (GUID-defined section around a volume of a driver), an uncompressed
//    nested volume holding a PEIM, a "not compressed" compression section
//    and a GUID-defined section of a kind nobody decodes;
//  - the PEI volume (FFS2, polarity 1) at the top: the PEI core and two
//    PEIMs as TE images rebased where they sit, pad files, a raw file, a
//    big pad as free space and the volume-top file with the reset vector.
// Small PE32 images come from MakeTinyPe; nothing is taken from elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/image/known_guids.h"

namespace pulsetrail::test {

constexpr uint64_t BOARD_SIZE = 16ull << 20;
constexpr uint64_t BOARD_PLATFORM_DATA = 0x1000;
constexpr uint64_t BOARD_PLATFORM_DATA_END = 0x21000;
constexpr uint64_t BOARD_BIOS_OFFSET = 0x800000;
constexpr uint64_t BOARD_DATA_VOLUME = 0xC00000;
constexpr uint64_t BOARD_DXE_VOLUME = 0xD00000;
constexpr uint64_t BOARD_PEI_VOLUME = 0xF00000;
constexpr uint64_t BOARD_PEI_VOLUME_SIZE = 0x100000;
constexpr uint64_t BOARD_BASE = 0xFF000000;  // where offset 0 maps: the image ends at 4 GiB

// Names of the board's files.
extern const Guid BOARD_PEI_CORE;
extern const Guid BOARD_PLATFORM_PEIM;
extern const Guid BOARD_MEMORY_PEIM;
extern const Guid BOARD_NESTED_PEIM;
extern const Guid BOARD_DXE_DRIVER;
extern const Guid BOARD_DATA_VOLUME_NAME;

// A PE32 of two sections (.text with two absolute pointers to itself,
// .reloc), linked at 0x400000 with file alignment = section alignment.
// Seed varies the code bytes.
std::vector<uint8_t> MakeTinyPe(uint8_t Seed, uint32_t SectionAlignment = 0x10,
                                bool StripRelocations = false);

struct BoardOptions {
  // A file put as it is (not rebased) into the PEI volume's free space, at
  // the first 8-byte boundary where its data lands 8 bytes past a multiple
  // of 16: the hand-placed case.
  std::vector<uint8_t> HandPlaced;
  // Where it went (offset in the image), filled in by the builder.
  uint64_t *HandPlacedAt = nullptr;
  // The PEI volume's free space (the pad before the volume-top file) is
  // this many bytes; 0: all the room there is.
  uint64_t PeiFreeSpace = 0;
};

std::vector<uint8_t> BuildBoardImage(const BoardOptions &Options = {});

// Bytes compressed as an LZMA-compressed GUID-defined section holds them
// (the 13-byte header with the size stated).
std::vector<uint8_t> FixtureLzma(const std::vector<uint8_t> &In);

// A pad file of Size bytes for a volume of the given erase polarity.
std::vector<uint8_t> FixturePadFile(uint32_t Size, bool ErasePolarity);

// A PEIM file (depex TRUE, the TE image rebased for FileAddress, a UI name)
// for the given polarity.
std::vector<uint8_t> FixturePeimFile(const Guid &Name, const std::string &UiName,
                                     const std::vector<uint8_t> &Pe, uint64_t FileAddress,
                                     bool ErasePolarity);

}  // namespace pulsetrail::test

namespace pulsetrail::test {

// Small images of the kinds the board holds, for seeding the fuzzers (a
// few KiB each): name and bytes.
struct SeedImage {
  std::string Name;
  std::vector<uint8_t> Bytes;
};
// An FFS3 volume of erase polarity 0 with an extended header; an LZMA
// section around a volume image; an uncompressed nested volume holding a
// PEIM; a PEI volume (core, PEIMs, pads, free space, volume-top file); a
// flash image with a descriptor whose BIOS region holds a PEI volume.
std::vector<SeedImage> BuildSeedImages();

}  // namespace pulsetrail::test
