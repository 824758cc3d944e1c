// Building a whole flash image: volumes at their offsets, every other byte
// erased (0xFF), and optionally a flash descriptor at the start whose region
// table gives the regions a layout names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pulsetrail {

struct FlashPart {
  std::string Source;  // for messages
  std::vector<uint8_t> Bytes;
  uint64_t Offset = 0;
};

// One region of the descriptor: its name as the descriptor reader gives it
// ("descriptor", "BIOS", "ME", "GbE", "platform data"), first byte and one
// past the last, both on 4 KiB boundaries.
struct FlashLayoutRegion {
  std::string Name;
  uint64_t Base = 0;
  uint64_t End = 0;
};

// Reads "bios=0x800000-0xFFFFFF,me=0x1000-0x7FFFFF" (names in any case:
// descriptor, bios, me, gbe, pdr; ranges with the last byte, inclusive).
// The descriptor region, when not named, is the first 4 KiB. Throws Error
// naming the piece that is wrong.
std::vector<FlashLayoutRegion> ParseFlashLayout(const std::string &Text);

// Writes the descriptor of Layout (as ParseFlashLayout gives it) into the
// first 4 KiB of Flash; throws Error for regions that overlap or lie outside
// Flash. Returns the BIOS region.
FlashLayoutRegion WriteFlashDescriptor(std::vector<uint8_t> &Flash,
                                       const std::vector<FlashLayoutRegion> &Layout);

// The image: Size bytes of 0xFF, each part copied to its offset, the
// descriptor (when Layout is given) written in the first 4 KiB. Refuses
// parts that overlap each other or the descriptor, reach past Size or are
// not volumes, regions that overlap or lie outside the image, and volumes
// outside the BIOS region.
std::vector<uint8_t> BuildFlashImage(uint64_t Size, const std::vector<FlashPart> &Parts,
                                     const std::optional<std::vector<FlashLayoutRegion>> &Layout);

}  // namespace pulsetrail
