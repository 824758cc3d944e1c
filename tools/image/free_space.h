// The free space of a volume an edit writes into: pad files and the erased
// space after the last file, and how a file is placed in it and what is left
// around it is made free again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tools/image/flash.h"

namespace pulsetrail::detail {

// The largest pad file one header states (24-bit size, 8-byte steps).
constexpr uint64_t MAX_PAD_FILE = 0xFFFFF8;

// A run of free space in a volume: pad files and the erased space after the
// last file, merged where they touch. Offsets from the volume start.
struct Run {
  uint64_t Start = 0, End = 0;
  bool ToEnd = false;       // reaches the volume's end: what follows may stay erased
  uint64_t ContentEnd = 0;  // where the files in it end (ToEnd runs)
};

// The runs of V, in order; AlsoFree (a file of V, or nullptr) counted as
// free.
std::vector<Run> FreeRuns(const VolumeNode &V, const FileNode *AlsoFree);

// The first 8-byte boundary in R where a file of Size bytes has its data on
// an Alignment boundary (counted from the volume start, which sits on one),
// with room for a pad file in front when it moves, and room for a pad file
// (or nothing) behind it unless the rest may stay erased.
std::optional<uint64_t> PlaceIn(const Run &R, uint64_t Size, uint32_t Alignment);

// Pad files of erased bodies over [Start, End) of B (image offsets), each
// at most MAX_PAD_FILE; End - Start is 0 or at least one header.
void PutPads(std::vector<uint8_t> &B, uint64_t Start, uint64_t End, bool Polarity);

// [Start, End) of B set to the erased byte Value.
void Erase(std::vector<uint8_t> &B, uint64_t Start, uint64_t End, uint8_t Value);

}  // namespace pulsetrail::detail
