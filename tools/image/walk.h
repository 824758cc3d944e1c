// The tolerant walk of a volume: files on 8-byte steps, sections on 4-byte
// steps, nested and decoded content opened, every fault kept as a Problem.
// Shared by the flash reader; not for other callers.
#pragma once

#include <cstdint>

#include "tools/image/flash.h"

namespace pulsetrail::detail {

// Limits against input built to exhaust: nesting depth and the bytes all
// decoders of one image may produce.
constexpr unsigned MAX_NESTING = 8;
constexpr uint64_t MAX_DECODED_BYTES = 256ull << 20;

struct WalkState {
  FlashImage &Image;
  uint64_t DecodedBytes = 0;
};

// Reads the volume whose header VolumeHeaderFault accepted at Offset of
// Space.
VolumeNode WalkVolume(WalkState &W, int Space, uint64_t Offset, unsigned Depth);

// Fills in the run-in-place check of every TE and PE32 section in the
// image's own volumes, and records a problem where one fails.
void CheckRunInPlace(FlashImage &Image);

// The TE image's section alignment as the loader sees it: the largest power
// of two up to 4 KiB every section start keeps, no more than the file's
// data alignment when that states one.
uint32_t TeSectionAlignment(const std::vector<uint32_t> &SectionRvas, uint32_t FileDataAlignment);

}  // namespace pulsetrail::detail
