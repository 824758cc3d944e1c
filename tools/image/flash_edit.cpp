#include "tools/image/flash_edit.h"

#include <algorithm>
#include <functional>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/free_space.h"
#include "tools/image/volume_growth.h"
#include "tools/image/walk.h"

namespace pulsetrail {

namespace {
using detail::Erase;
using detail::FreeRuns;
using detail::PlaceIn;
using detail::PutPads;
using detail::Run;

// Writes File at P of run R (volume-relative) in B.
void WriteInto(std::vector<uint8_t> &B, const VolumeNode &V, const Run &R, uint64_t P,
               const std::vector<uint8_t> &File) {
  uint64_t Base = V.Offset;
  uint64_t Next = AlignUp(P + File.size(), 8);
  // In a run that reaches the volume's end, old pads or file bytes beyond the new file must be
  // erased too, or they would stand in what should be free space. With Next at 0x1208 and
  // ContentEnd at 0x1400, erasing goes to 0x1400; what follows is free already.
  uint64_t FillEnd = R.ToEnd ? std::min(std::max(Next, R.ContentEnd), V.Length) : R.End;
  // Erasing comes first because the pads write headers only and the file's rounding bytes are not
  // written at all.
  Erase(B, Base + R.Start, Base + FillEnd, V.ErasedByte());
  if (P > R.Start) PutPads(B, Base + R.Start, Base + P, V.ErasePolarity());
  std::copy(File.begin(), File.end(), B.begin() + Base + P);
  if (!R.ToEnd) PutPads(B, Base + Next, Base + R.End, V.ErasePolarity());
}

std::string FileLabel(const FileNode &F) { return F.Label(); }

// A volume an edit may write: one of the image's own, or one nested in an
// uncompressed firmware-volume section of a file in the image's bytes
// (then the files holding it have their checksums made anew).
struct Target {
  const VolumeNode *V = nullptr;
  std::optional<size_t> Top;              // its index, when it is one of the image's own
  size_t Outer = 0;                       // the image's own volume it lies in
  std::vector<const FileNode *> Holders;  // the files holding it, outermost first
  std::string Label;
  const VolumeNode *Parent = nullptr;  // the volume holding it, when nested
  std::string ParentLabel;
};

// A volume in decoded bytes: read, never written.
struct Closed {
  const VolumeNode *V = nullptr;
  std::string Label;
};

struct Targets {
  std::vector<Target> Open;
  std::vector<Closed> Compressed;
};

// The volumes nested in Parent's files; those in decoded bytes, or below
// such a volume, are closed.
void Nested(const FlashImage &I, const Target &Parent, bool ParentClosed, Targets &Out) {
  for (const FileNode &F : Parent.V->Files) {
    std::function<void(const std::vector<SectionNode> &)> Sections =
        [&](const std::vector<SectionNode> &List) {
          for (const SectionNode &S : List) {
            Sections(S.Sections);
            for (const VolumeNode &Inner : S.Volumes) {
              Target T{
                  &Inner,
                  std::nullopt,
                  Parent.Outer,
                  Parent.Holders,
                  fmt::format("the volume at offset 0x{:X}{} nested in {} of {}", Inner.Offset,
                              Inner.Space == IMAGE_SPACE ? "" : " " + I.SpaceLabel(Inner.Space),
                              FileLabel(F), Parent.Label),
                  Parent.V,
                  Parent.Label};
              T.Holders.push_back(&F);
              bool Closed = ParentClosed || Inner.Space != IMAGE_SPACE;
              if (Closed) {
                Out.Compressed.push_back({&Inner, T.Label});
              } else {
                Out.Open.push_back(T);
              }
              Nested(I, T, Closed, Out);
            }
          }
        };
    Sections(F.Sections);
  }
}

Targets AllTargets(const FlashImage &I) {
  Targets Out;
  for (size_t K = 0; K < I.Volumes.size(); ++K) {
    const VolumeNode &V = I.Volumes[K];
    Target T{&V,
             K,
             K,
             {},
             fmt::format("volume {} at offset 0x{:X} (address 0x{:X})", K, V.Offset,
                         I.Address(V.Offset)),
             nullptr,
             ""};
    Out.Open.push_back(T);
    Nested(I, T, false, Out);
  }
  return Out;
}

Target ResolveVolume(const FlashImage &I, const Targets &All, const VolumeChoice &C) {
  if (C.Index) {
    if (*C.Index >= I.Volumes.size()) {
      throw Error(fmt::format("{}: no volume {}: the image has {} volume{}", I.Name, *C.Index,
                              I.Volumes.size(), I.Volumes.size() == 1 ? "" : "s"));
    }
    for (const Target &T : All.Open) {
      if (T.Top == C.Index) return T;
    }
  }
  for (const Target &T : All.Open) {
    if (C.Offset && T.V->Offset == *C.Offset) return T;
    if (C.Name && T.V->FvName && *T.V->FvName == *C.Name) return T;
  }
  for (const Closed &T : All.Compressed) {
    if (C.Name && T.V->FvName && *T.V->FvName == *C.Name) {
      throw Error(
          fmt::format("{}: {} lies in LZMA-compressed data; pulsetrail does not write "
                      "into compressed content",
                      I.Name, T.Label));
    }
  }
  if (C.Offset)
    throw Error(fmt::format("{}: no volume starts at offset 0x{:X}", I.Name, *C.Offset));
  throw Error(
      fmt::format("{}: no volume is named {} in its extended header", I.Name, GuidText(*C.Name)));
}

bool Holds(const VolumeNode &V, uint8_t Type) {
  return std::any_of(V.Files.begin(), V.Files.end(),
                     [&](const FileNode &F) { return F.Valid() && F.Type == Type; });
}
bool HoldsPeiFiles(const VolumeNode &V) {
  return Holds(V, FV_FILETYPE_PEIM) || Holds(V, FV_FILETYPE_PEI_CORE);
}

// Looks only at the volume's own files, not at nested volumes. Files whose state is not valid,
// such as deleted ones, do not count as holding the name.
const FileNode *FileNamed(const VolumeNode &V, const Guid &Name) {
  for (const FileNode &F : V.Files) {
    if (F.Valid() && F.Name == Name) return &F;
  }
  return nullptr;
}

// Why a volume cannot take the PEIM at all ("" when it can). The faults of
// the file being replaced (Except) do not count: replacing it mends them.
std::string Unfit(const FlashImage &I, const Target &T, uint32_t Alignment,
                  const FileNode *Except = nullptr) {
  VolumeNode V = *T.V;
  for (FileNode &F : V.Files) {
    if (Except != nullptr && F.Offset == Except->Offset) {
      F.Problems.clear();
      F.Sections.clear();
    }
  }
  if (V.Damaged()) {
    return fmt::format("{} is damaged, so nothing is written to it: {}", T.Label,
                       V.FirstProblem(I));
  }
  for (const FileNode *H : T.Holders) {
    if (!H->Problems.empty()) {
      return fmt::format("{} holding {} is damaged, so nothing is written to it: {}", FileLabel(*H),
                         T.Label, H->Problems.front().Text);
    }
  }
  if (!V.KnownFileSystem)
    return fmt::format("{} holds no firmware file system: {}", T.Label, V.NotOpened);
  uint64_t Address = I.Address(V.Offset);
  if (Address % Alignment != 0) {
    uint64_t Has = Address == 0 ? Alignment : (Address & (~Address + 1));
    return fmt::format(
        "alignment impossible: the PEIM's data needs a 0x{:X}-byte boundary, counted from the "
        "start of {}, which is only 0x{:X}-aligned",
        Alignment, T.Label, Has);
  }
  return "";
}

struct Placement {
  Run R;
  uint64_t P = 0;
};

// Runs are in volume order, so the lowest fitting place wins, not the tightest one.
std::optional<Placement> FirstFit(const std::vector<Run> &Runs, uint64_t Size, uint32_t Alignment) {
  for (const Run &R : Runs) {
    if (auto P = PlaceIn(R, Size, Alignment)) return Placement{R, *P};
  }
  return std::nullopt;
}

// Used for messages only. The largest run can exceed the size needed and still be refused, because
// alignment or a pad header takes up the difference.
uint64_t LargestRun(const std::vector<Run> &Runs) {
  uint64_t Largest = 0;
  for (const Run &R : Runs) Largest = std::max(Largest, R.End - R.Start);
  return Largest;
}

uint32_t AlignmentOf(const PeimInput &P) {
  try {
    return P.FileDataAlignment();
  } catch (const Error &E) {
    throw Error(fmt::format("{}: alignment impossible: {}", P.Source, E.what()));
  }
}

// Narrows the change to one half-open range, assuming both images have the same length. If only
// bytes 5 and 9 differ it is 5 to 10; with no difference both ends equal the image size.
void Differences(const std::vector<uint8_t> &Old, EditResult &R) {
  size_t N = Old.size(), A = 0, B = N;
  while (A < N && Old[A] == R.Image[A]) ++A;
  while (B > A && Old[B - 1] == R.Image[B - 1]) --B;
  R.ChangedStart = A;
  R.ChangedEnd = B;
}

// The files holding a nested volume, innermost first, get their data
// checksum anew: what they hold changed, their size and headers did not.
void FixHolders(std::vector<uint8_t> &B, const Target &T) {
  for (auto It = T.Holders.rbegin(); It != T.Holders.rend(); ++It) {
    const FileNode &F = **It;
    if (!(F.Attributes & FFS_ATTRIB_CHECKSUM)) continue;
    B[F.Offset + 17] = 0;
    B[F.Offset + 17] =
        uint8_t(0x100 - Sum8(B.data() + F.DataOffset(), size_t(F.Size - F.HeaderSize)));
  }
}

// The bytes written must lie in the BIOS region and in no other region the
// descriptor gives out.
void CheckRegions(const FlashImage &I, const EditResult &R) {
  if (!I.Descriptor || R.ChangedEnd <= R.ChangedStart) return;
  const FlashRegionEntry *Bios = I.Descriptor->Bios();
  if (Bios == nullptr || R.ChangedStart < Bios->Base || R.ChangedEnd > Bios->End) {
    throw Error(
        fmt::format("{}: the edit would write bytes 0x{:X}-0x{:X}, outside the BIOS "
                    "region{}; nothing was written",
                    I.Name, R.ChangedStart, R.ChangedEnd - 1,
                    Bios ? fmt::format(" (0x{:X}-0x{:X})", Bios->Base, Bios->End - 1) : ""));
  }
  for (const FlashRegionEntry &E : I.Descriptor->Regions) {
    if (!E.Used || &E == Bios) continue;
    if (R.ChangedStart < E.End && E.Base < R.ChangedEnd) {
      throw Error(
          fmt::format("{}: the edit would write bytes 0x{:X}-0x{:X}, which the flash "
                      "descriptor gives to the {} region (0x{:X}-0x{:X}) as well; nothing "
                      "was written",
                      I.Name, R.ChangedStart, R.ChangedEnd - 1, E.Name, E.Base, E.End - 1));
    }
  }
}

const VolumeNode *VolumeAt(const std::vector<VolumeNode> &Volumes, uint64_t Offset);
const VolumeNode *VolumeIn(const std::vector<SectionNode> &Sections, uint64_t Offset) {
  for (const SectionNode &S : Sections) {
    if (S.Space != IMAGE_SPACE) continue;
    if (const VolumeNode *V = VolumeIn(S.Sections, Offset)) return V;
    if (const VolumeNode *V = VolumeAt(S.Volumes, Offset)) return V;
  }
  return nullptr;
}
const VolumeNode *VolumeAt(const std::vector<VolumeNode> &Volumes, uint64_t Offset) {
  for (const VolumeNode &V : Volumes) {
    if (V.Space != IMAGE_SPACE) continue;
    if (V.Offset == Offset) return &V;
    for (const FileNode &F : V.Files) {
      if (const VolumeNode *Inner = VolumeIn(F.Sections, Offset)) return Inner;
    }
  }
  return nullptr;
}

// Reads the result back: the volume written and the files holding it must
// hold no problem, and the new file must sit where it was put and run in
// place there. What was decoded is not decoded again: the edit does not
// change it, and a second copy would double what the image may hold.
void Verify(const FlashImage &I, const Target &T, const EditResult &R, bool HasFile) {
  FlashImage After = ReadFlashImage(R.Image, I.Name, I.Base, false);
  const VolumeNode *V = VolumeAt(After.Volumes, T.V->Offset);
  std::string Why = V == nullptr ? "it is gone" : V->FirstProblem(After);
  if (V != nullptr && Why.empty()) {
    for (const FileNode *H : T.Holders) {
      const VolumeNode *Around = nullptr;
      ForEachFile(After.Volumes, [&](const FileNode &F, const VolumeNode &In) {
        if (F.Space == IMAGE_SPACE && F.Offset == H->Offset) {
          Around = &In;
          if (!F.Problems.empty() && Why.empty()) Why = FileLabel(F) + ": " + F.Problems[0].Text;
        }
      });
      if (Around == nullptr && Why.empty()) Why = FileLabel(*H) + " is gone";
    }
  }
  // The volume holding a nested one, whose files may have moved to let it
  // grow: clean before, clean after.
  if (Why.empty() && T.Parent != nullptr && !T.Parent->Damaged()) {
    const VolumeNode *P = VolumeAt(After.Volumes, T.Parent->Offset);
    Why = P == nullptr ? T.ParentLabel + " is gone" : P->FirstProblem(After);
  }
  if (!Why.empty()) {
    throw Error(fmt::format(
        "{}: the volume written does not read back clean ({}); nothing was written", I.Name, Why));
  }
  if (HasFile) {
    bool Found = std::any_of(V->Files.begin(), V->Files.end(), [&](const FileNode &F) {
      return F.Offset == R.FileOffset && F.Valid();
    });
    if (!Found) {
      throw Error(fmt::format("{}: the new file does not read back at 0x{:X}; nothing was written",
                              I.Name, R.FileOffset));
    }
  }
}

// The warnings of an edit that went ahead: a volume chosen that holds no PEI
// files, and damage elsewhere in the image, which the edit leaves as it was.
void Warn(const FlashImage &I, const Target &T, bool Peim, EditResult &R) {
  if (Peim && !HoldsPeiFiles(*T.V)) {
    R.Warnings.push_back(fmt::format(
        "{} holds no PEI files (PEIMs or the PEI core): the PEIM went there because --volume "
        "chose it, and no PEI core dispatches from a volume it does not know",
        T.Label));
  }
  std::vector<std::string> Damage = I.ProblemsOutside(R.ChangedStart, R.ChangedEnd);
  if (!Damage.empty()) {
    R.Warnings.push_back(fmt::format(
        "the image has {} problem{} outside what was written, left as they were; the first: {}",
        Damage.size(), Damage.size() == 1 ? "" : "s", Damage.front()));
  }
}

// Finishes an edit: the holders' checks made, and the result checked
// against the input (Before), whatever image the edit was made in.
void Finish(const FlashImage &Before, const Target &T, EditResult &R, bool HasFile, bool Peim) {
  const FlashImage &I = Before;
  FixHolders(R.Image, T);
  Differences(I.Bytes, R);
  CheckRegions(I, R);
  Verify(I, T, R, HasFile);
  R.Volume = T.Outer;
  R.VolumeOffset = T.V->Offset;
  R.VolumeLabel = T.Label;
  R.Nested = !T.Top.has_value();
  Warn(I, T, Peim, R);
}

EditResult Put(const FlashImage &Before, const FlashImage &I, const Target &T,
               const PeimInput &Peim, const Placement &Where, const std::optional<Run> &AlsoFree) {
  const VolumeNode &V = *T.V;
  EditResult R;
  R.Image = I.Bytes;
  PlacedPeim Built = BuildPeimAt(Peim, I.Address(V.Offset + Where.P), V.ErasePolarity());
  if (AlsoFree) {
    // The old file's place becomes free space: a pad file, or erased bytes
    // when nothing but free space follows.
    const Run &Old = *AlsoFree;
    Erase(R.Image, V.Offset + Old.Start, V.Offset + (Old.ToEnd ? Old.ContentEnd : Old.End),
          V.ErasedByte());
    if (!Old.ToEnd) PutPads(R.Image, V.Offset + Old.Start, V.Offset + Old.End, V.ErasePolarity());
  }
  WriteInto(R.Image, V, Where.R, Where.P, Built.File);
  R.FileOffset = V.Offset + Where.P;
  R.FileSize = Built.File.size();
  R.TeHeaderAddress = Built.HeaderAddress;
  R.EntryAddress = Built.EntryAddress;
  R.PadBytes = Where.P - Where.R.Start;
  Finish(Before, T, R, true, true);
  return R;
}

// The target holding a file found, or a refusal naming why it cannot be
// written.
Target TargetOf(const FlashImage &I, const Targets &All, const FoundFile &F,
                const std::string &Verb) {
  if (F.File->VolumeTop) {
    throw Error(fmt::format(
        "{}: {} is the volume-top file: it holds the reset vector and stays where it is", I.Name,
        FileLabel(*F.File)));
  }
  for (const Target &T : All.Open) {
    if (T.V == F.Volume) return T;
  }
  for (const Closed &C : All.Compressed) {
    if (C.V == F.Volume) {
      throw Error(
          fmt::format("{}: {} lies in {}, in LZMA-compressed data; pulsetrail {} no file "
                      "of compressed content",
                      I.Name, FileLabel(*F.File), C.Label, Verb));
    }
  }
  throw Error(
      fmt::format("{}: {} lies in no volume pulsetrail writes", I.Name, FileLabel(*F.File)));
}

// Why no volume was chosen for a PEIM, with what the image holds instead.
std::string NoPeiVolume(const FlashImage &I, const Targets &All) {
  for (const Closed &C : All.Compressed) {
    if (HoldsPeiFiles(*C.V)) {
      return fmt::format(
          "the only volume holding PEI files is {}, in LZMA-compressed data; "
          "pulsetrail does not write into compressed content",
          C.Label);
    }
  }
  for (const TruncatedVolume &T : I.Truncated) {
    return fmt::format(
        "no volume holds the PEI core; the volume header at offset 0x{:X} states 0x{:X} bytes, but "
        "the image holds only 0x{:X} after it: that volume is truncated by 0x{:X} bytes",
        T.Offset, T.Length, T.Available, T.Length - T.Available);
  }
  return "no volume holds PEI files (PEIMs or the PEI core); a PEIM goes into another volume "
         "only when that volume is chosen (--volume)";
}

// How many bytes the nested volume V must grow by for a file of Size whose
// data needs Alignment to land in its last free run (or after its last
// file, when it has none reaching its end).
uint64_t GrowthNeeded(const VolumeNode &V, const std::vector<Run> &Runs, uint64_t Size,
                      uint32_t Alignment) {
  Run Open{V.Length, V.Length, true, V.Length};
  if (!Runs.empty() && Runs.back().ToEnd) Open = Runs.back();
  // Far enough for every place PlaceIn tries.
  Open.End = V.Length + Size + 9 * uint64_t(std::max<uint32_t>(Alignment, 8)) + FFS_HEADER_SIZE;
  std::optional<uint64_t> P = PlaceIn(Open, Size, Alignment);
  uint64_t End = P ? AlignUp(*P + Size, 8) : Open.End;
  return End > V.Length ? End - V.Length : 8;
}

// The nested volume of T grown by Need, read back; the edit is then made
// again in it, checked against the input (Before).
struct GrownImage {
  detail::Growth G;
  FlashImage Image;
};
GrownImage Grow(const FlashImage &I, const Target &T, uint64_t Need) {
  detail::NestedPlace Place{T.V, T.Parent, T.Holders, T.Label, T.ParentLabel};
  GrownImage Out;
  Out.G = detail::GrowNestedVolume(I, Place, Need);
  Out.Image = ReadFlashImage(Out.G.Image, I.Name, I.Base, false);
  return Out;
}

void NoteGrowth(EditResult &R, const detail::Growth &G) {
  R.GrownBy = G.GrownBy;
  R.FilesMoved = G.FilesMoved;
  R.MovedBy = G.MovedBy;
}

// The edits, made in I, which is the input (Before) or the input with the
// nested volume grown (then Grown says how).
EditResult InsertInto(const FlashImage &Before, const FlashImage &I, const PeimInput &Peim,
                      const VolumeChoice &Choice, const detail::Growth *Grown) {
  uint32_t Alignment = AlignmentOf(Peim);
  uint64_t Size = PeimFileSize(Peim);
  Targets All = AllTargets(I);
  std::vector<Target> Candidates;
  if (Choice.Given()) {
    Candidates.push_back(ResolveVolume(I, All, Choice));
  } else {
    // The volume the PEI core dispatches from, else the first that holds
    // PEIMs; never another one without being asked. Without a PEI core but
    // with a truncated volume, that volume is the one meant.
    bool Core = std::any_of(All.Open.begin(), All.Open.end(),
                            [](const Target &T) { return Holds(*T.V, FV_FILETYPE_PEI_CORE); });
    if (!Core && !I.Truncated.empty())
      throw Error(fmt::format("{}: {}", I.Name, NoPeiVolume(I, All)));
    for (uint8_t Type : {FV_FILETYPE_PEI_CORE, FV_FILETYPE_PEIM}) {
      for (const Target &T : All.Open) {
        if (Candidates.empty() && Holds(*T.V, Type)) Candidates.push_back(T);
      }
    }
    if (Candidates.empty()) throw Error(fmt::format("{}: {}", I.Name, NoPeiVolume(I, All)));
  }
  for (const Target &T : All.Open) {
    if (const FileNode *Same = FileNamed(*T.V, Peim.Name)) {
      throw Error(fmt::format("{}: {} already holds {}; replace puts the new one in its place",
                              I.Name, T.Label, FileLabel(*Same)));
    }
  }
  std::string FirstRefusal;
  for (const Target &T : Candidates) {
    std::string Why = Unfit(I, T, Alignment);
    if (Why.empty()) {
      std::vector<Run> Runs = FreeRuns(*T.V, nullptr);
      if (auto Where = FirstFit(Runs, Size, Alignment))
        return Put(Before, I, T, Peim, *Where, std::nullopt);
      if (!T.Top && Grown == nullptr) {
        GrownImage G = Grow(I, T, GrowthNeeded(*T.V, Runs, Size, Alignment));
        VolumeChoice Again;
        Again.Offset = T.V->Offset;
        EditResult R = InsertInto(Before, G.Image, Peim, Again, &G.G);
        NoteGrowth(R, G.G);
        return R;
      }
      Why = fmt::format(
          "no room: the PEIM's file needs 0x{:X} bytes with its data on a 0x{:X}-byte boundary; "
          "the largest free space in {} is 0x{:X} bytes",
          Size, Alignment, T.Label, LargestRun(Runs));
    }
    if (FirstRefusal.empty()) FirstRefusal = Why;
  }
  throw Error(fmt::format("{}: {}", I.Name, FirstRefusal));
}

EditResult ReplaceIn(const FlashImage &Before, const FlashImage &I, const PeimInput &Peim,
                     const VolumeChoice &Choice, bool Move, const detail::Growth *Grown) {
  uint32_t Alignment = AlignmentOf(Peim);
  uint64_t Size = PeimFileSize(Peim);
  std::vector<FoundFile> Found = FindFiles(I, GuidText(Peim.Name), Choice);
  if (Found.empty()) {
    throw Error(
        fmt::format("{}: no file {} to replace; insert adds one", I.Name, GuidText(Peim.Name)));
  }
  Targets All = AllTargets(I);
  Target T = TargetOf(I, All, Found.front(), "replaces");
  const FileNode *Old = Found.front().File;
  const VolumeNode &V = *T.V;
  if (std::string Why = Unfit(I, T, Alignment, Old); !Why.empty())
    throw Error(fmt::format("{}: {}", I.Name, Why));
  std::vector<Run> Runs = FreeRuns(V, Old);
  uint64_t OldStart = Old->Offset - V.Offset;
  Run Here;
  for (const Run &R : Runs) {
    if (R.Start <= OldStart && OldStart < R.End) Here = R;
  }
  Run InPlace = Here;
  InPlace.Start = OldStart;
  if (auto P = PlaceIn(InPlace, Size, Alignment))
    return Put(Before, I, T, Peim, Placement{InPlace, *P}, std::nullopt);
  // A nested volume grows where that gives the room: for the file in place
  // when it is the last, else (a move) at its end.
  if (!T.Top && Grown == nullptr && (Move || Here.ToEnd)) {
    uint64_t Need = Move ? 0 : GrowthNeeded(V, {InPlace}, Size, Alignment);
    if (Move && !FirstFit(Runs, Size, Alignment)) Need = GrowthNeeded(V, Runs, Size, Alignment);
    if (Need != 0) {
      GrownImage G = Grow(I, T, Need);
      EditResult R = ReplaceIn(Before, G.Image, Peim, Choice, Move, &G.G);
      NoteGrowth(R, G.G);
      return R;
    }
  }
  if (!Move) {
    throw Error(fmt::format(
        "{}: the new file (0x{:X} bytes, data on a 0x{:X}-byte boundary) does not fit where {} "
        "is: that place and the free space after it give 0x{:X} bytes; a move takes free space "
        "elsewhere",
        I.Name, Size, Alignment, FileLabel(*Old), InPlace.End - InPlace.Start));
  }
  // Anywhere in the volume, the old file's place counted as free.
  for (const Run &R : Runs) {
    if (auto P = PlaceIn(R, Size, Alignment)) {
      std::optional<Run> Freed;
      if (!(R.Start <= OldStart && OldStart < R.End)) {
        uint64_t OldEnd = AlignUp(OldStart + Old->Size, 8);
        Freed = Run{OldStart, OldEnd, Here.ToEnd && Here.ContentEnd == OldEnd, OldEnd};
        if (Freed->ToEnd) Freed->End = V.Length;
      }
      EditResult Res = Put(Before, I, T, Peim, Placement{R, *P}, Freed);
      Res.Moved = true;
      return Res;
    }
  }
  throw Error(fmt::format(
      "{}: no room: the new file needs 0x{:X} bytes with its data on a 0x{:X}-byte boundary; the "
      "largest free space in {} is 0x{:X} bytes",
      I.Name, Size, Alignment, T.Label, LargestRun(Runs)));
}

}  // namespace

EditResult InsertPeim(const FlashImage &I, const PeimInput &Peim, const VolumeChoice &Choice) {
  return InsertInto(I, I, Peim, Choice, nullptr);
}

EditResult ReplacePeim(const FlashImage &I, const PeimInput &Peim, const VolumeChoice &Choice,
                       bool Move) {
  return ReplaceIn(I, I, Peim, Choice, Move, nullptr);
}

EditResult RemoveFile(const FlashImage &I, const std::string &File, const VolumeChoice &Choice) {
  FoundFile Found = FindOneFile(I, File, Choice);
  Targets All = AllTargets(I);
  Target T = TargetOf(I, All, Found, "removes");
  const FileNode *F = Found.File;
  const VolumeNode &V = *T.V;
  if (V.Damaged()) {
    throw Error(fmt::format("{}: {} is damaged, so nothing is written to it: {}", I.Name, T.Label,
                            V.FirstProblem(I)));
  }
  EditResult R;
  R.Image = I.Bytes;
  uint64_t Start = F->Offset - V.Offset;
  Run Here;
  for (const Run &Candidate : FreeRuns(V, F)) {
    if (Candidate.Start <= Start && Start < Candidate.End) Here = Candidate;
  }
  // The file and the pad files beside it become one free run: erased to
  // the end of what was there when nothing but free space follows, else
  // one pad file over it all.
  if (Here.ToEnd) {
    Erase(R.Image, V.Offset + Here.Start, V.Offset + Here.ContentEnd, V.ErasedByte());
  } else {
    Erase(R.Image, V.Offset + Here.Start, V.Offset + Here.End, V.ErasedByte());
    PutPads(R.Image, V.Offset + Here.Start, V.Offset + Here.End, V.ErasePolarity());
  }
  R.FileOffset = F->Offset;
  R.FileSize = F->Size;
  Finish(I, T, R, false, false);
  return R;
}

std::vector<FoundFile> FindFiles(const FlashImage &I, const std::string &File,
                                 const VolumeChoice &Choice) {
  std::optional<Guid> Name = ParseGuid(File);
  std::vector<const VolumeNode *> From;
  if (Choice.Given()) {
    From.push_back(ResolveVolume(I, AllTargets(I), Choice).V);
  } else {
    for (const VolumeNode &V : I.Volumes) From.push_back(&V);
  }
  std::vector<FoundFile> Out;
  for (const VolumeNode *Top : From) {
    std::optional<size_t> K;
    for (size_t N = 0; N < I.Volumes.size(); ++N) {
      if (&I.Volumes[N] == Top) K = N;
    }
    std::function<void(const VolumeNode &, bool)> Walk = [&](const VolumeNode &V, bool IsTop) {
      for (const FileNode &F : V.Files) {
        if (F.Valid() && (Name ? F.Name == *Name : (!F.UiName.empty() && F.UiName == File))) {
          Out.push_back({&F, &V, IsTop ? K : std::nullopt});
        }
        std::function<void(const std::vector<SectionNode> &)> Sections =
            [&](const std::vector<SectionNode> &List) {
              for (const SectionNode &S : List) {
                Sections(S.Sections);
                for (const VolumeNode &Inner : S.Volumes) Walk(Inner, false);
              }
            };
        Sections(F.Sections);
      }
    };
    Walk(*Top, true);
  }
  return Out;
}

FoundFile FindOneFile(const FlashImage &I, const std::string &File, const VolumeChoice &Choice) {
  std::vector<FoundFile> Found = FindFiles(I, File, Choice);
  if (Found.empty()) {
    throw Error(fmt::format("{}: no file named {} (a name GUID or a user-interface name) in {}",
                            I.Name, File, Choice.Given() ? "the volume chosen" : "any volume"));
  }
  // Several matches are refused rather than the first one taken, since the caller acts on a single
  // file.
  if (Found.size() > 1) {
    throw Error(fmt::format(
        "{}: {} names {} files (the first at offset 0x{:X}); give its name GUID or choose the "
        "volume",
        I.Name, File, Found.size(), Found.front().File->Offset));
  }
  return Found.front();
}

std::vector<uint8_t> ExtractFromImage(const FlashImage &I, const std::string &File,
                                      ExtractPart Part, uint8_t SectionType,
                                      std::optional<uint64_t> RebaseTo,
                                      const VolumeChoice &Choice) {
  FoundFile Found = FindOneFile(I, File, Choice);
  const FileNode &F = *Found.File;
  // A nested file's offset counts in its own space, which may be decoded data and not the flash
  // bytes.
  const std::vector<uint8_t> &B = I.SpaceBytes(F.Space);
  if (Part == ExtractPart::File) return {B.begin() + F.Offset, B.begin() + F.Offset + F.Size};
  uint8_t Want = Part == ExtractPart::Te ? EFI_SECTION_TE : SectionType;
  const SectionNode *Hit = nullptr;
  // Takes the first match in visiting order, encapsulated sections included; a nested volume's
  // sections belong to other files.
  ForEachSection(F.Sections, [&](const SectionNode &S) {
    if (Hit == nullptr && S.Type == Want) Hit = &S;
  });
  if (Hit == nullptr) {
    throw Error(
        fmt::format("{}: {} has no {} section", I.Name, FileLabel(F), SectionTypeName(Want)));
  }
  // Looked up again because an encapsulated section can lie in a decoded space while its file lies
  // in the flash.
  const std::vector<uint8_t> &SB = I.SpaceBytes(Hit->Space);
  std::vector<uint8_t> Body(SB.begin() + Hit->DataOffset,
                            SB.begin() + Hit->DataOffset + Hit->DataSize);
  if (Part != ExtractPart::Te || !RebaseTo) return Body;
  std::string Source = fmt::format("{} ({})", I.Name, FileLabel(F));
  TeImage Te = ReadTe(Body, Source);
  // A TE image already at the address asked for is returned unchanged, even without relocations.
  if (*RebaseTo != Te.HeaderAddress()) {
    if (Te.Header.BaseRelocation.Size == 0) {
      throw Error(
          fmt::format("{}: its relocations were stripped, so it cannot be rebased for 0x{:X}",
                      Source, *RebaseTo));
    }
    // A TE header does not keep the section alignment, so it is derived from the section addresses
    // and the file's own alignment.
    std::vector<uint32_t> Rvas;
    for (const SectionHeader &S : Te.Sections) Rvas.push_back(S.VirtualAddress);
    RebaseTe(Te, *RebaseTo, detail::TeSectionAlignment(Rvas, FfsAlignmentBytes(F.Attributes)),
             Source);
  }
  return Te.Bytes;
}

}  // namespace pulsetrail
