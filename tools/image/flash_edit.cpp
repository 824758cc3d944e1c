#include "tools/image/flash_edit.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/walk.h"

namespace pulsetrail {

namespace {
constexpr uint64_t MAX_PAD_FILE = 0xFFFFF8;

// Free space in a volume: pad files and the erased space after the last
// file, merged where they touch. Offsets from the volume start.
struct Run {
  uint64_t Start = 0, End = 0;
  bool ToEnd = false;       // reaches the volume's end: what follows may stay erased
  uint64_t ContentEnd = 0;  // where the files in it end (ToEnd runs)
};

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

// The first 8-byte boundary in R where a file of Size bytes has its data on
// an Alignment boundary (counted from the volume start, which sits on one),
// with room for a pad file in front when it moves, and room for a pad file
// (or nothing) behind it unless the rest may stay erased.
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

// Writes File at P of run R (volume-relative) in B.
void WriteInto(std::vector<uint8_t> &B, const VolumeNode &V, const Run &R, uint64_t P,
               const std::vector<uint8_t> &File) {
  uint64_t Base = V.Offset;
  uint64_t Next = AlignUp(P + File.size(), 8);
  uint64_t FillEnd = R.ToEnd ? std::min(std::max(Next, R.ContentEnd), V.Length) : R.End;
  Erase(B, Base + R.Start, Base + FillEnd, V.ErasedByte());
  if (P > R.Start) PutPads(B, Base + R.Start, Base + P, V.ErasePolarity());
  std::copy(File.begin(), File.end(), B.begin() + Base + P);
  if (!R.ToEnd) PutPads(B, Base + Next, Base + R.End, V.ErasePolarity());
}

std::string VolumeLabel(const FlashImage &I, size_t K) {
  const VolumeNode &V = I.Volumes[K];
  return fmt::format("volume {} at offset 0x{:X} (address 0x{:X})", K, V.Offset,
                     I.Address(V.Offset));
}

size_t ResolveVolume(const FlashImage &I, const VolumeChoice &C) {
  if (C.Index) {
    if (*C.Index >= I.Volumes.size()) {
      throw Error(fmt::format("{}: no volume {}: the image has {} volume{}", I.Name, *C.Index,
                              I.Volumes.size(), I.Volumes.size() == 1 ? "" : "s"));
    }
    return *C.Index;
  }
  for (size_t K = 0; K < I.Volumes.size(); ++K) {
    const VolumeNode &V = I.Volumes[K];
    if (C.Offset && V.Offset == *C.Offset) return K;
    if (C.Name && V.FvName && *V.FvName == *C.Name) return K;
  }
  if (C.Offset)
    throw Error(fmt::format("{}: no volume starts at offset 0x{:X}", I.Name, *C.Offset));
  throw Error(
      fmt::format("{}: no volume is named {} in its extended header", I.Name, GuidText(*C.Name)));
}

bool HoldsPeiFiles(const VolumeNode &V) {
  return std::any_of(V.Files.begin(), V.Files.end(), [](const FileNode &F) {
    return F.Valid() && (F.Type == FV_FILETYPE_PEIM || F.Type == FV_FILETYPE_PEI_CORE);
  });
}

const FileNode *FileNamed(const VolumeNode &V, const Guid &Name) {
  for (const FileNode &F : V.Files) {
    if (F.Valid() && F.Name == Name) return &F;
  }
  return nullptr;
}

std::string FileLabel(const FileNode &F) {
  return fmt::format("file {}{} at offset 0x{:X}", GuidText(F.Name),
                     F.UiName.empty() ? "" : " (" + F.UiName + ")", F.Offset);
}

// Why a volume cannot take the PEIM at all ("" when it can). The faults of
// the file being replaced (Except) do not count: replacing it mends them.
std::string Unfit(const FlashImage &I, size_t K, uint32_t Alignment,
                  const FileNode *Except = nullptr) {
  VolumeNode V = I.Volumes[K];
  for (FileNode &F : V.Files) {
    if (Except != nullptr && F.Offset == Except->Offset) {
      F.Problems.clear();
      F.Sections.clear();
    }
  }
  if (V.Damaged()) {
    return fmt::format("{} is damaged, so nothing is written to it: {}", VolumeLabel(I, K),
                       V.FirstProblem(I));
  }
  if (!V.KnownFileSystem)
    return fmt::format("{} holds no firmware file system: {}", VolumeLabel(I, K), V.NotOpened);
  uint64_t Address = I.Address(V.Offset);
  if (Address % Alignment != 0) {
    uint64_t Has = Address == 0 ? Alignment : (Address & (~Address + 1));
    return fmt::format(
        "alignment impossible: the PEIM's data needs a 0x{:X}-byte boundary, counted from the "
        "start "
        "of {}, which is only 0x{:X}-aligned",
        Alignment, VolumeLabel(I, K), Has);
  }
  return "";
}

struct Placement {
  Run R;
  uint64_t P = 0;
};

std::optional<Placement> FirstFit(const std::vector<Run> &Runs, uint64_t Size, uint32_t Alignment) {
  for (const Run &R : Runs) {
    if (auto P = PlaceIn(R, Size, Alignment)) return Placement{R, *P};
  }
  return std::nullopt;
}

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

void Differences(const std::vector<uint8_t> &Old, EditResult &R) {
  size_t N = Old.size(), A = 0, B = N;
  while (A < N && Old[A] == R.Image[A]) ++A;
  while (B > A && Old[B - 1] == R.Image[B - 1]) --B;
  R.ChangedStart = A;
  R.ChangedEnd = B;
}

// Reads the result back: the volume written must hold no problem and the
// new file must sit where it was put and run in place there. What was
// decoded is not decoded again: the edit does not change it, and a second
// copy would double what the image may hold.
void Verify(const FlashImage &I, const EditResult &R, bool HasFile) {
  FlashImage After = ReadFlashImage(R.Image, I.Name, I.Base, false);
  const VolumeNode *V = nullptr;
  for (const VolumeNode &Candidate : After.Volumes) {
    if (Candidate.Offset == I.Volumes[R.Volume].Offset) V = &Candidate;
  }
  if (V == nullptr || V->Damaged()) {
    throw Error(
        fmt::format("{}: the volume written does not read back clean ({}); nothing was written",
                    I.Name, V ? V->FirstProblem(After) : "it is gone"));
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

EditResult Put(const FlashImage &I, size_t K, const PeimInput &Peim, const Placement &Where,
               const std::optional<Run> &AlsoFree) {
  const VolumeNode &V = I.Volumes[K];
  EditResult R;
  R.Image = I.Bytes;
  R.Volume = K;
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
  Differences(I.Bytes, R);
  Verify(I, R, true);
  return R;
}

const FileNode *OwnFile(const FlashImage &I, const FoundFile &F, const std::string &Verb) {
  if (!F.TopVolume) {
    throw Error(fmt::format(
        "{}: {} lies in a nested volume; pulsetrail {} only files of the image's own volumes",
        I.Name, FileLabel(*F.File), Verb));
  }
  if (F.File->VolumeTop) {
    throw Error(fmt::format(
        "{}: {} is the volume-top file: it holds the reset vector and stays where it is", I.Name,
        FileLabel(*F.File)));
  }
  return F.File;
}
}  // namespace

EditResult InsertPeim(const FlashImage &I, const PeimInput &Peim, const VolumeChoice &Choice) {
  uint32_t Alignment = AlignmentOf(Peim);
  uint64_t Size = PeimFileSize(Peim);
  std::vector<size_t> Candidates;
  if (Choice.Given()) {
    Candidates.push_back(ResolveVolume(I, Choice));
  } else {
    for (size_t K = 0; K < I.Volumes.size(); ++K) {
      if (HoldsPeiFiles(I.Volumes[K])) Candidates.push_back(K);
    }
    if (Candidates.empty()) {
      throw Error(fmt::format(
          "{}: no volume holds PEI files (PEIMs or the PEI core); a PEIM goes into another volume "
          "only when that volume is chosen",
          I.Name));
    }
  }
  for (size_t K = 0; K < I.Volumes.size(); ++K) {
    if (const FileNode *Same = FileNamed(I.Volumes[K], Peim.Name)) {
      throw Error(fmt::format("{}: {} already holds {}; replace puts the new one in its place",
                              I.Name, VolumeLabel(I, K), FileLabel(*Same)));
    }
  }
  std::string FirstRefusal;
  for (size_t K : Candidates) {
    std::string Why = Unfit(I, K, Alignment);
    if (Why.empty()) {
      std::vector<Run> Runs = FreeRuns(I.Volumes[K], nullptr);
      if (auto Where = FirstFit(Runs, Size, Alignment))
        return Put(I, K, Peim, *Where, std::nullopt);
      Why = fmt::format(
          "no room: the PEIM's file needs 0x{:X} bytes with its data on a 0x{:X}-byte boundary; "
          "the "
          "largest free space in {} is 0x{:X} bytes",
          Size, Alignment, VolumeLabel(I, K), LargestRun(Runs));
    }
    if (FirstRefusal.empty()) FirstRefusal = Why;
  }
  throw Error(fmt::format("{}: {}", I.Name, FirstRefusal));
}

EditResult ReplacePeim(const FlashImage &I, const PeimInput &Peim, const VolumeChoice &Choice,
                       bool Move) {
  uint32_t Alignment = AlignmentOf(Peim);
  uint64_t Size = PeimFileSize(Peim);
  std::vector<FoundFile> Found = FindFiles(I, GuidText(Peim.Name), Choice);
  if (Found.empty()) {
    throw Error(
        fmt::format("{}: no file {} to replace; insert adds one", I.Name, GuidText(Peim.Name)));
  }
  const FileNode *Old = OwnFile(I, Found.front(), "replaces");
  size_t K = *Found.front().TopVolume;
  const VolumeNode &V = I.Volumes[K];
  if (std::string Why = Unfit(I, K, Alignment, Old); !Why.empty())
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
    return Put(I, K, Peim, Placement{InPlace, *P}, std::nullopt);
  if (!Move) {
    throw Error(fmt::format(
        "{}: the new file (0x{:X} bytes, data on a 0x{:X}-byte boundary) does not fit where {} "
        "is: that place and the free space after it give 0x{:X} bytes; a move takes free space "
        "elsewhere",
        I.Name, Size, Alignment, FileLabel(*Old), InPlace.End - InPlace.Start));
  }
  // Anywhere in the volume, the old file's place counted as free.
  std::vector<Run> Others = FreeRuns(V, Old);
  for (const Run &R : Others) {
    if (auto P = PlaceIn(R, Size, Alignment)) {
      std::optional<Run> Freed;
      if (!(R.Start <= OldStart && OldStart < R.End)) {
        uint64_t OldEnd = AlignUp(OldStart + Old->Size, 8);
        Freed = Run{OldStart, OldEnd, Here.ToEnd && Here.ContentEnd == OldEnd, OldEnd};
        if (Freed->ToEnd) Freed->End = V.Length;
      }
      EditResult Res = Put(I, K, Peim, Placement{R, *P}, Freed);
      Res.Moved = true;
      return Res;
    }
  }
  throw Error(fmt::format(
      "{}: no room: the new file needs 0x{:X} bytes with its data on a 0x{:X}-byte boundary; the "
      "largest free space in {} is 0x{:X} bytes",
      I.Name, Size, Alignment, VolumeLabel(I, K), LargestRun(Others)));
}

EditResult RemoveFile(const FlashImage &I, const std::string &File, const VolumeChoice &Choice) {
  FoundFile Found = FindOneFile(I, File, Choice);
  const FileNode *F = OwnFile(I, Found, "removes");
  size_t K = *Found.TopVolume;
  const VolumeNode &V = I.Volumes[K];
  if (V.Damaged()) {
    throw Error(fmt::format("{}: {} is damaged, so nothing is written to it: {}", I.Name,
                            VolumeLabel(I, K), V.FirstProblem(I)));
  }
  EditResult R;
  R.Image = I.Bytes;
  R.Volume = K;
  uint64_t Start = F->Offset - V.Offset, End = AlignUp(Start + F->Size, 8);
  Run Here;
  for (const Run &Candidate : FreeRuns(V, F)) {
    if (Candidate.Start <= Start && Start < Candidate.End) Here = Candidate;
  }
  if (Here.ToEnd) {
    // Nothing but free space follows: erased to the end of what was there.
    Erase(R.Image, V.Offset + Start, V.Offset + Here.ContentEnd, V.ErasedByte());
  } else {
    Erase(R.Image, V.Offset + Start, V.Offset + End, V.ErasedByte());
    PutPads(R.Image, V.Offset + Start, V.Offset + End, V.ErasePolarity());
  }
  R.FileOffset = F->Offset;
  R.FileSize = F->Size;
  Differences(I.Bytes, R);
  Verify(I, R, false);
  return R;
}

std::vector<FoundFile> FindFiles(const FlashImage &I, const std::string &File,
                                 const VolumeChoice &Choice) {
  std::optional<Guid> Name = ParseGuid(File);
  std::optional<size_t> Only;
  if (Choice.Given()) Only = ResolveVolume(I, Choice);
  std::vector<FoundFile> Out;
  for (size_t K = 0; K < I.Volumes.size(); ++K) {
    if (Only && *Only != K) continue;
    const VolumeNode &Top = I.Volumes[K];
    std::function<void(const VolumeNode &, bool)> Walk = [&](const VolumeNode &V, bool IsTop) {
      for (const FileNode &F : V.Files) {
        if (F.Valid() && (Name ? F.Name == *Name : (!F.UiName.empty() && F.UiName == File))) {
          Out.push_back({&F, &V, IsTop ? std::optional<size_t>(K) : std::nullopt});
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
    Walk(Top, true);
  }
  return Out;
}

FoundFile FindOneFile(const FlashImage &I, const std::string &File, const VolumeChoice &Choice) {
  std::vector<FoundFile> Found = FindFiles(I, File, Choice);
  if (Found.empty()) {
    throw Error(fmt::format("{}: no file named {} (a name GUID or a user-interface name) in {}",
                            I.Name, File, Choice.Given() ? "the volume chosen" : "any volume"));
  }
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
  const std::vector<uint8_t> &B = I.SpaceBytes(F.Space);
  if (Part == ExtractPart::File) return {B.begin() + F.Offset, B.begin() + F.Offset + F.Size};
  uint8_t Want = Part == ExtractPart::Te ? EFI_SECTION_TE : SectionType;
  const SectionNode *Hit = nullptr;
  ForEachSection(F.Sections, [&](const SectionNode &S) {
    if (Hit == nullptr && S.Type == Want) Hit = &S;
  });
  if (Hit == nullptr) {
    throw Error(
        fmt::format("{}: {} has no {} section", I.Name, FileLabel(F), SectionTypeName(Want)));
  }
  const std::vector<uint8_t> &SB = I.SpaceBytes(Hit->Space);
  std::vector<uint8_t> Body(SB.begin() + Hit->DataOffset,
                            SB.begin() + Hit->DataOffset + Hit->DataSize);
  if (Part != ExtractPart::Te || !RebaseTo) return Body;
  std::string Source = fmt::format("{} ({})", I.Name, FileLabel(F));
  TeImage Te = ReadTe(Body, Source);
  if (*RebaseTo != Te.HeaderAddress()) {
    if (Te.Header.BaseRelocation.Size == 0) {
      throw Error(
          fmt::format("{}: its relocations were stripped, so it cannot be rebased for 0x{:X}",
                      Source, *RebaseTo));
    }
    std::vector<uint32_t> Rvas;
    for (const SectionHeader &S : Te.Sections) Rvas.push_back(S.VirtualAddress);
    RebaseTe(Te, *RebaseTo, detail::TeSectionAlignment(Rvas, FfsAlignmentBytes(F.Attributes)),
             Source);
  }
  return Te.Bytes;
}

}  // namespace pulsetrail
