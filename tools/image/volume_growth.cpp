#include "tools/image/volume_growth.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/ffs.h"
#include "tools/image/free_space.h"

namespace pulsetrail::detail {

namespace {

// The sections from one of Sections down to the one whose volume is V,
// outermost first; empty when V is in none of them.
bool PathTo(const std::vector<SectionNode> &Sections, const VolumeNode *V,
            std::vector<const SectionNode *> &Path) {
  for (const SectionNode &S : Sections) {
    Path.push_back(&S);
    for (const VolumeNode &Inner : S.Volumes) {
      if (&Inner == V) return true;
    }
    if (PathTo(S.Sections, V, Path)) return true;
    Path.pop_back();
  }
  return false;
}

// Why a section around the volume cannot grow with it ("" when it can): only
// sections whose size is all there is to them are resized.
std::string Unresizable(const SectionNode &S, uint64_t Grow) {
  if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
  } else if (S.Compression && S.CompressionType == COMPRESSION_NONE) {
  } else if (S.Guided && (S.GuidAttributes & GUIDED_PROCESSING_REQUIRED) == 0 &&
             (S.GuidAttributes & GUIDED_AUTH_STATUS_VALID) == 0) {
  } else {
    return fmt::format(
        "it lies in the {} section at offset 0x{:X}, whose contents are checked or "
        "encoded as a whole",
        SectionTypeName(S.Type), S.Offset);
  }
  if (S.HeaderSize == 4 && S.Size + Grow >= 0xFFFFFF &&
      S.Type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
    return fmt::format(
        "the {} section at offset 0x{:X} would reach 0x{:X} bytes, past what its 3-byte size "
        "holds",
        SectionTypeName(S.Type), S.Offset, S.Size + Grow);
  }
  return "";
}

// The section right before S in List when it is a RAW section that can give
// Bytes and keep its own header, else nullptr.
const SectionNode *RawBefore(const std::vector<SectionNode> &List, const SectionNode &S,
                             uint32_t Bytes) {
  for (const SectionNode &R : List) {
    if (R.Type == EFI_SECTION_RAW && R.Offset + AlignUp(R.Size, 4) == S.Offset &&
        R.Size >= R.HeaderSize + Bytes) {
      return &R;
    }
  }
  return nullptr;
}

// The file right before F in V when it is a pad file that can give Bytes
// and keep its own header, else nullptr.
const FileNode *PadBefore(const VolumeNode &V, const FileNode &F, uint32_t Bytes) {
  for (const FileNode &Pad : V.Files) {
    if (Pad.Type == FV_FILETYPE_FFS_PAD && Pad.HeaderSize == FFS_HEADER_SIZE &&
        AlignUp(Pad.Offset + Pad.Size, 8) == F.Offset &&
        F.Offset - Bytes >= Pad.Offset + FFS_HEADER_SIZE) {
      return &Pad;
    }
  }
  return nullptr;
}

// Whether F holds an image that runs in place where it sits (nested
// volumes' files included): moving it would take the image off that place.
bool RunsWhereItSits(const FileNode &F) {
  bool Found = false;
  std::function<void(const std::vector<SectionNode> &)> Visit =
      [&](const std::vector<SectionNode> &List) {
        for (const SectionNode &S : List) {
          if (S.Xip && S.Xip->InFlash && S.Xip->Checked) Found = true;
          Visit(S.Sections);
          for (const VolumeNode &V : S.Volumes) {
            for (const FileNode &Inner : V.Files) Found = Found || RunsWhereItSits(Inner);
          }
        }
      };
  Visit(F.Sections);
  return Found;
}

void Put24(std::vector<uint8_t> &B, uint64_t At, uint64_t Value) {
  B[At] = uint8_t(Value);
  B[At + 1] = uint8_t(Value >> 8);
  B[At + 2] = uint8_t(Value >> 16);
}

// The header check and, with the CHECKSUM attribute, the data check of the
// file at At, made for its bytes as they are now.
void SealFile(std::vector<uint8_t> &B, uint64_t At, uint64_t HeaderSize, uint64_t Size) {
  B[At + 16] = 0;
  uint8_t Sum = uint8_t(Sum8(B.data() + At, size_t(HeaderSize)) - B[At + 17] - B[At + 23]);
  B[At + 16] = uint8_t(0x100 - Sum);
  if (B[At + 19] & FFS_ATTRIB_CHECKSUM) {
    B[At + 17] = uint8_t(0x100 - Sum8(B.data() + At + HeaderSize, size_t(Size - HeaderSize)));
  }
}

// Where the files after the holder go: the first free run after it that
// takes Grow bytes more (the files between moved up by a multiple of their
// alignment), with what is left behind 0 or room for a pad file.
struct Room {
  Run R;
  uint64_t Shift = 0;  // how far the files between the holder and R move (0: none)
  bool Found = false;
};

Room FindRoom(const VolumeNode &Parent, uint64_t OldEnd, uint64_t Grow, uint32_t Alignment) {
  Room Out;
  for (const Run &R : FreeRuns(Parent, nullptr)) {
    if (R.Start < OldEnd) continue;
    bool Movers = R.Start > OldEnd;
    uint64_t Shift = Movers ? AlignUp(Grow, Alignment) : Grow;
    for (int Tries = 0; Tries < 64; ++Tries, Shift += Alignment) {
      // A gap between the grown holder and the files moved must hold a pad.
      if (Movers && Shift != Grow && Shift - Grow < FFS_HEADER_SIZE) continue;
      uint64_t After = R.Start + Shift;
      if (After > R.End) break;
      uint64_t Tail = R.End - After;
      if (!R.ToEnd && Tail != 0 && Tail < FFS_HEADER_SIZE) {
        if (!Movers) break;
        continue;
      }
      Out = Room{R, Movers ? Shift : 0, true};
      return Out;
    }
  }
  return Out;
}

}  // namespace

Growth GrowNestedVolume(const FlashImage &I, const NestedPlace &Place, uint64_t Need) {
  const VolumeNode &N = *Place.Nested;
  const VolumeNode &P = *Place.Parent;
  const FileNode &H = *Place.Holders.back();
  auto Refuse = [&](const std::string &Why) {
    return Error(
        fmt::format("{}: {} has no room and cannot grow: {}", I.Name, Place.NestedLabel, Why));
  };
  if (P.Damaged()) {
    throw Refuse(fmt::format("{} holding it is damaged: {}", Place.ParentLabel, P.FirstProblem(I)));
  }
  for (const FileNode &F : N.Files) {
    if (F.VolumeTop) throw Refuse("its volume-top file must stay at its top");
  }
  if (N.BlockMap.empty() || N.BlockMap.back().Length == 0) throw Refuse("its block map is empty");
  const FvBlock &Last = N.BlockMap.back();
  uint64_t Grow = AlignUp(Need, std::max<uint64_t>(Last.Length, 8));
  if (Grow / Last.Length + Last.NumBlocks > 0xFFFFFFFFull) {
    throw Refuse("its block map would count more blocks than it holds");
  }
  std::vector<const SectionNode *> Chain;
  if (!PathTo(H.Sections, &N, Chain)) throw Refuse(fmt::format("it is not in {}", H.Label()));
  // A firmware-volume section outgrowing its 3-byte size takes the extended
  // form, 4 bytes longer, and a file outgrowing its 3-byte size the
  // large-file form of FFS3, 8 bytes longer. Their contents (the volume)
  // stay where they are: the header starts that much earlier, in bytes a
  // RAW section right before the section, or a pad file right before the
  // file, gives up.
  const SectionNode *Widened = nullptr, *GivingRaw = nullptr;
  for (size_t K = 0; K < Chain.size(); ++K) {
    const SectionNode &S = *Chain[K];
    if (std::string Why = Unresizable(S, Grow); !Why.empty()) throw Refuse(Why);
    if (S.HeaderSize != 4 || S.Size + Grow < 0xFFFFFF) continue;
    const std::vector<SectionNode> &Siblings = K == 0 ? H.Sections : Chain[K - 1]->Sections;
    GivingRaw = RawBefore(Siblings, S, 4);
    if (GivingRaw == nullptr) {
      throw Refuse(fmt::format(
          "the {} section at offset 0x{:X} would reach 0x{:X} bytes and need its extended size, "
          "a header 4 bytes longer; that keeps the volume where it is only with a RAW section of "
          "at least 8 bytes right before it to give those bytes, and there is none",
          SectionTypeName(S.Type), S.Offset, S.Size + Grow + 4));
    }
    Widened = &S;
  }
  const FileNode *GivingPad = nullptr;
  bool Large = H.HeaderSize == FFS_HEADER_SIZE && H.Size + Grow > 0xFFFFFF;
  if (Large) {
    if (!P.Ffs3) {
      throw Refuse(fmt::format(
          "{} would reach 0x{:X} bytes, past what a file of an FFS2 volume holds (0xFFFFFF)",
          H.Label(), H.Size + Grow));
    }
    GivingPad = PadBefore(P, H, FFS_FILE_HEADER2_SIZE - FFS_HEADER_SIZE);
    if (GivingPad == nullptr) {
      throw Refuse(fmt::format(
          "{} would reach 0x{:X} bytes and need the large-file header, 8 bytes longer; that "
          "keeps the volume where it is only with a pad file of at least 0x20 bytes right before "
          "it to give those bytes, and there is none",
          H.Label(), H.Size + Grow + 8));
    }
  }

  // The room in the volume holding the file: right after it, or after the
  // files that follow it, moved up.
  uint64_t HolderStart = H.Offset - P.Offset;
  uint64_t OldEnd = AlignUp(HolderStart + H.Size, 8);
  std::vector<const FileNode *> Movers;
  uint32_t Alignment = 8;
  for (const FileNode &F : P.Files) {
    if (F.Offset - P.Offset >= OldEnd) Movers.push_back(&F);
  }
  Room Where;
  uint64_t Largest = 0;
  for (const Run &R : FreeRuns(P, nullptr)) {
    if (R.Start >= OldEnd) Largest = std::max(Largest, R.End - R.Start);
  }
  for (const FileNode *F : Movers) {
    Alignment = std::max(Alignment, FfsAlignmentBytes(F->Attributes));
  }
  Where = FindRoom(P, OldEnd, Grow, Alignment);
  if (!Where.Found) {
    std::string Free = Largest == 0 ? "no free space"
                                    : fmt::format(
                                          "no free space of that size (the largest is "
                                          "0x{:X} bytes)",
                                          Largest);
    throw Refuse(fmt::format("it needs 0x{:X} bytes more, and {} has {} after {}", Grow,
                             Place.ParentLabel, Free, H.Label()));
  }
  uint64_t MovedFiles = 0;
  for (const FileNode *F : Movers) {
    if (F->Offset - P.Offset >= Where.R.Start) break;
    if (F->Type == FV_FILETYPE_FFS_PAD) continue;
    if (RunsWhereItSits(*F)) {
      throw Refuse(
          fmt::format("{} after it would move 0x{:X} bytes up, but it holds an image that "
                      "runs in place where it is",
                      F->Label(), Where.Shift));
    }
    ++MovedFiles;
  }

  Growth G;
  G.Image = I.Bytes;
  std::vector<uint8_t> &B = G.Image;
  const uint64_t Base = P.Offset;
  const uint64_t NewEnd = OldEnd + Grow;
  // The files between the holder and the run, moved up first: the grown
  // holder takes the place they leave.
  uint64_t After = NewEnd;
  if (Where.Shift != 0) {
    std::memmove(B.data() + Base + OldEnd + Where.Shift, B.data() + Base + OldEnd,
                 size_t(Where.R.Start - OldEnd));
    After = Where.R.Start + Where.Shift;
  }
  // What follows the nested volume in its file, moved up by the growth;
  // the growth erased as the nested volume erases.
  uint64_t VolumeEnd = N.Offset + N.Length, HolderEnd = H.Offset + H.Size;
  std::memmove(B.data() + VolumeEnd + Grow, B.data() + VolumeEnd, size_t(HolderEnd - VolumeEnd));
  Erase(B, VolumeEnd, VolumeEnd + Grow, N.ErasedByte());
  Erase(B, HolderEnd + Grow, Base + NewEnd, P.ErasedByte());
  if (Where.Shift != 0) {
    Erase(B, Base + NewEnd, Base + OldEnd + Where.Shift, P.ErasedByte());
    PutPads(B, Base + NewEnd, Base + OldEnd + Where.Shift, P.ErasePolarity());
  }
  // The rest of the run stays free: erased to its end when it reaches the
  // volume's end, else pad files.
  if (Where.R.ToEnd) {
    Erase(B, Base + After, Base + std::max(After, Where.R.ContentEnd), P.ErasedByte());
  } else {
    Erase(B, Base + After, Base + Where.R.End, P.ErasedByte());
    PutPads(B, Base + After, Base + Where.R.End, P.ErasePolarity());
  }

  // The nested volume's header: its length, its last block-map entry, its
  // checksum.
  Put64(B, size_t(N.Offset + 32), N.Length + Grow);
  uint64_t Entry = N.Offset + 56 + 8 * (N.BlockMap.size() - 1);
  Put32(B, size_t(Entry), uint32_t(Last.NumBlocks + Grow / Last.Length));
  Put16(B, size_t(N.Offset + 50), 0);
  Put16(B, size_t(N.Offset + 50), uint16_t(0x10000 - Sum16(B.data() + N.Offset, N.HeaderLength)));
  // The sections around it and the file holding it.
  for (const SectionNode *S : Chain) {
    if (S == Widened) {
      // The RAW section 4 bytes shorter, the header in the extended form
      // ending where the old one ended.
      Put24(B, GivingRaw->Offset, GivingRaw->Size - 4);
      uint64_t At = S->Offset - 4;
      Put24(B, At, 0xFFFFFF);
      B[At + 3] = S->Type;
      Put32(B, size_t(At + 4), uint32_t(S->Size + 4 + Grow));
    } else if (S->HeaderSize == 4) {
      Put24(B, S->Offset, S->Size + Grow);
    } else {
      Put32(B, size_t(S->Offset + 4), uint32_t(S->Size + Grow));
    }
    if (S->Compression) {
      Put32(B, size_t(S->Offset + S->HeaderSize), uint32_t(S->UncompressedLength + Grow));
    }
  }
  uint64_t HolderAt = H.Offset, HolderHeader = H.HeaderSize, HolderSize = H.Size + Grow;
  if (Large) {
    // The pad file 8 bytes shorter, the header in the large-file form
    // ending where the old one ended: Size 0, the size in ExtendedSize.
    uint64_t Gives = FFS_FILE_HEADER2_SIZE - FFS_HEADER_SIZE;
    HolderAt = H.Offset - Gives;
    HolderHeader = FFS_FILE_HEADER2_SIZE;
    HolderSize += Gives;
    Put24(B, GivingPad->Offset + 20, HolderAt - GivingPad->Offset);
    SealFile(B, GivingPad->Offset, FFS_HEADER_SIZE, HolderAt - GivingPad->Offset);
    std::vector<uint8_t> Header(I.Bytes.begin() + H.Offset,
                                I.Bytes.begin() + H.Offset + FFS_HEADER_SIZE);
    std::copy(Header.begin(), Header.end(), B.begin() + HolderAt);
    B[HolderAt + 19] |= FFS_ATTRIB_LARGE_FILE;
    Put24(B, HolderAt + 20, 0);
    Put64(B, size_t(HolderAt + 24), HolderSize);
  } else if (H.HeaderSize == FFS_HEADER_SIZE) {
    Put24(B, H.Offset + 20, HolderSize);
  } else {
    Put64(B, size_t(H.Offset + 24), HolderSize);
  }
  // The checks of the file holding it and of those around that, innermost
  // first (only the holder's size changed).
  for (auto It = Place.Holders.rbegin(); It != Place.Holders.rend(); ++It) {
    const FileNode &F = **It;
    if (&F == &H) {
      SealFile(B, HolderAt, HolderHeader, HolderSize);
    } else {
      SealFile(B, F.Offset, F.HeaderSize, F.Size);
    }
  }
  G.GrownBy = Grow;
  G.FilesMoved = MovedFiles;
  G.MovedBy = Where.Shift;
  return G;
}

}  // namespace pulsetrail::detail
