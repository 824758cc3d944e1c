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

}  // namespace pulsetrail
