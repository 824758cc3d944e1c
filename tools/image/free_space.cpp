#include "tools/image/free_space.h"

#include <algorithm>

#include "tools/image/bytes.h"
#include "tools/image/ffs.h"

namespace pulsetrail::detail {

std::vector<Run> FreeRuns(const VolumeNode &V, const FileNode *AlsoFree) {
  std::vector<Run> Runs;
  std::optional<Run> Cur;
  for (const FileNode &F : V.Files) {
    uint64_t S = F.Offset - V.Offset, E = AlignUp(S + F.Size, 8);
    if (F.Type == FV_FILETYPE_FFS_PAD || &F == AlsoFree) {
      if (!Cur) Cur = Run{S, E, false, E};
      Cur->End = Cur->ContentEnd = E;
    } else if (Cur) {
      Cur->End = S;
      Runs.push_back(*Cur);
      Cur.reset();
    }
  }
  if (Cur) {
    Cur->End = V.Length;
    Cur->ToEnd = true;
    Runs.push_back(*Cur);
  } else if (V.FreeSpaceOffset < V.Length) {
    Runs.push_back({V.FreeSpaceOffset, V.Length, true, V.FreeSpaceOffset});
  }
  return Runs;
}

std::optional<uint64_t> PlaceIn(const Run &R, uint64_t Size, uint32_t Alignment) {
  uint64_t Step = std::max<uint64_t>(Alignment, 8);
  uint64_t Want = (Step - FFS_HEADER_SIZE % Step) % Step;
  if (Alignment < 8) Want = 0;
  uint64_t P = R.Start + (Want + Step - R.Start % Step) % Step;
  for (int Tries = 0; Tries < 8 && P + Size <= R.End; ++Tries, P += Step) {
    if (P > R.Start && P - R.Start < FFS_HEADER_SIZE) continue;
    uint64_t Next = AlignUp(P + Size, 8);
    if (R.ToEnd) return P;
    if (Next > R.End) return std::nullopt;
    uint64_t Tail = R.End - Next;
    if (Tail != 0 && Tail < FFS_HEADER_SIZE) continue;
    return P;
  }
  return std::nullopt;
}

void PutPads(std::vector<uint8_t> &B, uint64_t Start, uint64_t End, bool Polarity) {
  while (Start < End) {
    uint64_t Size = std::min(End - Start, MAX_PAD_FILE);
    if (End - Start - Size != 0 && End - Start - Size < FFS_HEADER_SIZE) Size -= 32;
    std::vector<uint8_t> Pad = BuildPadFile(uint32_t(Size), Polarity);
    std::copy(Pad.begin(), Pad.begin() + FFS_HEADER_SIZE, B.begin() + Start);
    Start += Size;
  }
}

void Erase(std::vector<uint8_t> &B, uint64_t Start, uint64_t End, uint8_t Value) {
  std::fill(B.begin() + Start, B.begin() + End, Value);
}

}  // namespace pulsetrail::detail
