// The tolerant walk of a volume: files on 8-byte steps, sections on 4-byte
// steps, nested and decoded content opened, every fault kept as a Problem.
// The one reader of volumes, files and sections, shared by the flash reader;
// not for other callers.
#pragma once

#include <cstdint>
#include <string>

#include "tools/image/flash.h"

namespace pulsetrail::detail {

// What one walk has spent of the budget of an image.
struct WalkState {
  FlashImage &Image;
  bool Decode = true;  // false: LZMA sections are left closed
  uint64_t DecodedBytes = 0;
  uint64_t Nodes = 0;     // volumes, files and sections recorded
  uint64_t Problems = 0;  // problems recorded
  bool NodeLimitReached = false;
  bool ProblemLimitReached = false;

  // Records P in To, unless the problem limit is reached (then once a
  // problem that says so).
  void Report(std::vector<Problem> &To, Problem P);
  // Counts a node about to be recorded; false (and, the first time, a
  // problem in To at Offset saying so) when the node limit is reached.
  bool TakeNode(std::vector<Problem> &To, uint64_t Offset);
};

// Reads the volume whose header VolumeHeaderFault accepted at Offset of
// Space.
VolumeNode WalkVolume(WalkState &W, int Space, uint64_t Offset, unsigned Depth);

// Reads Bytes as one FFS file of a volume with the given erase polarity
// (large files allowed, no volume-top rule).
FileNode WalkLoneFile(WalkState &W, bool ErasePolarity);

// Fills in the run-in-place check of every TE and PE32 section in the
// image's own volumes, and records a problem where one fails.
void CheckRunInPlace(WalkState &W);

// The TE image's section alignment as the loader sees it: the largest power
// of two up to 4 KiB every section start keeps, no more than the file's
// data alignment when that states one.
uint32_t TeSectionAlignment(const std::vector<uint32_t> &SectionRvas, uint32_t FileDataAlignment);

}  // namespace pulsetrail::detail
