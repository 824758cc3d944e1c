// Firmware volumes: the volume header with its block map and checksum, and
// the FFS files that follow it on 8-byte boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/ffs.h"
#include "tools/image/known_guids.h"

namespace pulsetrail {

constexpr uint32_t FV_SIGNATURE = 0x4856465F;  // "_FVH"
constexpr uint32_t EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr uint32_t FV_BLOCK_SIZE = 0x1000;

struct FvBlock {
  uint32_t NumBlocks;
  uint32_t Length;
};

struct FirmwareVolume {
  Guid FileSystem;
  uint64_t FvLength = 0;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  std::vector<FvBlock> BlockMap;
  uint32_t FilesOffset = 0;  // where the first file starts
  std::vector<FfsFile> Files;
  uint64_t FreeSpaceOffset = 0;  // first byte after the last file
  bool ErasePolarity() const { return (Attributes & EFI_FVB2_ERASE_POLARITY) != 0; }
  // Offset of each file in the volume, parallel to Files.
  std::vector<uint64_t> FileOffsets;
};

// Header length of a volume with a one-entry block map (plus terminator).
constexpr uint32_t FV_HEADER_SIZE = 72;

// Builds an FFS2 volume, erase polarity 1, of 4 KiB blocks, holding the given
// files (each already built for polarity 1) at 8-byte boundaries, each file
// moved forward (a pad file in front when the gap allows, erased bytes
// otherwise) so that its data meets the file's DATA_ALIGNMENT. Offsets of
// the files come back in FileOffsets.
std::vector<uint8_t> BuildFirmwareVolume(const std::vector<std::vector<uint8_t>> &Files,
                                         std::vector<uint64_t> *FileOffsets);

bool LooksLikeFv(const std::vector<uint8_t> &Bytes);

// Reads and checks a volume: signature, header checksum, lengths inside the
// bytes, and every file (with ReadFfsFile) up to the free space.
FirmwareVolume ReadFirmwareVolume(const std::vector<uint8_t> &Bytes, const std::string &File);

}  // namespace pulsetrail
