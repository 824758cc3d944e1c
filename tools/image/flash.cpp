/*
 * Turns raw flash bytes into a tree of regions, volumes, files and sections, and answers questions
 * about that tree. ReadFlashImage first takes the search range from the descriptor, then either
 * accepts the input as one lone volume or scans for headers and hands each accepted one to
 * detail::WalkVolume. The base address is settled only after that, because a lone volume's address
 * is inferred from its parsed files, and the run-in-place check follows once the base is known.
 * Visitors and problem collectors work in mutually recursive pairs, since a section can hold
 * further sections and whole volumes.
 */
#include "tools/image/flash.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/walk.h"

namespace pulsetrail {

const Guid VOLUME_TOP_FILE_GUID = GuidFromText("1BA0062E-C779-4582-8566-336AE8F78F09");

namespace {
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint32_t MIN_VOLUME_HEADER = 56 + 8;  // fixed fields and the block map's {0, 0}

// Adds little-endian 16-bit words modulo 0x10000, so the bytes 01 02 count as 0x0201. A last odd
// byte would be left out, which is why VolumeHeaderFault refuses odd header lengths before it
// sums.
uint16_t Sum16(const uint8_t *P, size_t Bytes) {
  uint16_t S = 0;
  for (size_t I = 0; I + 1 < Bytes; I += 2) S = uint16_t(S + (P[I] | P[I + 1] << 8));
  return S;
}

// Declared ahead because the two overloads call each other: volume to file to section and back to
// nested volume.
bool AnyProblem(const std::vector<SectionNode> &Sections);
bool AnyProblem(const VolumeNode &V) {
  if (!V.Problems.empty()) return true;
  for (const FileNode &F : V.Files) {
    if (!F.Problems.empty() || AnyProblem(F.Sections)) return true;
  }
  return false;
}
bool AnyProblem(const std::vector<SectionNode> &Sections) {
  for (const SectionNode &S : Sections) {
    if (!S.Problems.empty() || AnyProblem(S.Sections)) return true;
    for (const VolumeNode &V : S.Volumes) {
      if (AnyProblem(V)) return true;
    }
  }
  return false;
}

void CollectSections(const FlashImage &I, const std::vector<SectionNode> &Sections,
                     std::vector<std::string> &Out);
void CollectVolume(const FlashImage &I, const VolumeNode &V, std::vector<std::string> &Out);

std::string ProblemLine(const FlashImage &I, int Space, const Problem &P) {
  std::string Label = I.SpaceLabel(Space);
  return fmt::format("offset 0x{:X}{}: {}", P.Offset, Label.empty() ? "" : " " + Label, P.Text);
}

// Depth first: a section's own problems, then those of its encapsulated sections, then those of
// its volumes. FirstProblem returns the front of this list, so the order decides which fault a
// refusal names.
void CollectSections(const FlashImage &I, const std::vector<SectionNode> &Sections,
                     std::vector<std::string> &Out) {
  for (const SectionNode &S : Sections) {
    for (const Problem &P : S.Problems) Out.push_back(ProblemLine(I, S.Space, P));
    CollectSections(I, S.Sections, Out);
    for (const VolumeNode &V : S.Volumes) CollectVolume(I, V, Out);
  }
}

void CollectVolume(const FlashImage &I, const VolumeNode &V, std::vector<std::string> &Out) {
  for (const Problem &P : V.Problems) Out.push_back(ProblemLine(I, V.Space, P));
  for (const FileNode &F : V.Files) {
    for (const Problem &P : F.Problems) Out.push_back(ProblemLine(I, F.Space, P));
    CollectSections(I, F.Sections, Out);
  }
}

void VisitSections(const std::vector<SectionNode> &Sections,
                   const std::function<void(const FileNode &, const VolumeNode &)> &Visit) {
  for (const SectionNode &S : Sections) {
    VisitSections(S.Sections, Visit);
    ForEachFile(S.Volumes, Visit);
  }
}

// The address a lone volume sits at, as the TE images of its valid files
// that run in place say (the most common answer; the first of equals).
std::optional<uint64_t> InferredVolumeAddress(const VolumeNode &V) {
  std::map<uint64_t, unsigned> Votes;
  // Remembers the order in which addresses were first seen; the map alone sorts by address and
  // could not settle a tie in favour of the first.
  std::vector<uint64_t> Order;
  for (const FileNode &F : V.Files) {
    if (!RunsInPlace(F.Type) || !F.Valid()) continue;
    ForEachSection(F.Sections, [&](const SectionNode &S) {
      // A section in a decoded space has offsets that count from that space, so they say nothing
      // about where the volume starts.
      if (S.Space != IMAGE_SPACE || !S.Xip || S.Xip->Kind != "TE") return;
      // Keeps the unsigned subtraction below from wrapping. A TE header meant for 0xFFE20100 and
      // found at offset 0x100 votes for 0xFFE20000.
      if (S.Xip->RunsInPlaceAt < S.DataOffset) return;
      uint64_t Base = S.Xip->RunsInPlaceAt - S.DataOffset;
      if (Votes[Base]++ == 0) Order.push_back(Base);
    });
  }
  std::optional<uint64_t> Best;
  for (uint64_t B : Order) {
    // The strict comparison keeps the earlier address when a later one has equally many votes.
    if (!Best || Votes[B] > Votes[*Best]) Best = B;
  }
  return Best;
}
}  // namespace

// Judges StateBits, the state as meant, rather than the stored byte.
bool FileNode::Valid() const { return *FfsStateProblem(StateBits) == 0; }

bool VolumeNode::Damaged() const { return AnyProblem(*this); }

std::string VolumeNode::FirstProblem(const FlashImage &Image) const {
  std::vector<std::string> Out;
  CollectVolume(Image, *this, Out);
  return Out.empty() ? "" : Out.front();
}

std::string FlashImage::SpaceLabel(int Space) const {
  if (Space == IMAGE_SPACE || Space < 0 || size_t(Space) >= Decoded.size()) return "";
  return "in the " + Decoded[size_t(Space)].Label;
}

// An index that is neither IMAGE_SPACE nor in Decoded throws std::out_of_range from at().
const std::vector<uint8_t> &FlashImage::SpaceBytes(int Space) const {
  return Space == IMAGE_SPACE ? Bytes : Decoded.at(size_t(Space)).Bytes;
}

// Descriptor faults come first, then the regions in flash order. A volume's region points to its
// node by index, and the node holds the faults; a gap holds its own.
std::vector<std::string> FlashImage::AllProblems() const {
  std::vector<std::string> Out;
  for (const Problem &P : DescriptorProblems) Out.push_back(ProblemLine(*this, IMAGE_SPACE, P));
  for (const FlashRegion &R : Regions) {
    if (!R.IsVolume) {
      for (const Problem &P : R.Problems) Out.push_back(ProblemLine(*this, IMAGE_SPACE, P));
    } else {
      CollectVolume(*this, Volumes[R.Volume], Out);
    }
  }
  return Out;
}

std::string VolumeHeaderFault(const std::vector<uint8_t> &B, uint64_t Offset, uint64_t Limit,
                              bool CheckChecksum) {
  // A Limit past the buffer is cut to its size, so the fixed fields read below stay inside B once
  // 56 bytes are known to remain.
  Limit = std::min<uint64_t>(Limit, B.size());
  if (Offset > Limit || Limit - Offset < 56) {
    return fmt::format("volume header: needs 56 bytes, 0x{:X} left",
                       Offset > Limit ? 0 : Limit - Offset);
  }
  const uint8_t *H = B.data() + Offset;
  if (Get32(B, size_t(Offset + 40)) != FV_SIGNATURE) return "volume Signature: expected \"_FVH\"";
  uint64_t Length = 0;
  // FvLength is a 64-bit little-endian field at bytes 32 to 39, gathered from the highest byte
  // down: 00 00 02 00 and four zeros give 0x20000.
  for (int I = 7; I >= 0; --I) Length = Length << 8 | H[32 + I];
  uint16_t HeaderLength = uint16_t(H[48] | H[49] << 8);
  if (HeaderLength < MIN_VOLUME_HEADER || HeaderLength % 2 != 0) {
    return fmt::format("volume HeaderLength: {} is not an even length of at least {}", HeaderLength,
                       MIN_VOLUME_HEADER);
  }
  // Together with the minimum above, this also proves that the header itself lies within Limit,
  // which the checksum loop depends on.
  if (Length < HeaderLength || Length > Limit - Offset) {
    return fmt::format(
        "volume FvLength: 0x{:X} is not between its header length (0x{:X}) and the 0x{:X} bytes "
        "left",
        Length, HeaderLength, Limit - Offset);
  }
  if (CheckChecksum) {
    if (uint16_t Sum = Sum16(H, HeaderLength); Sum != 0) {
      return fmt::format("volume Checksum: the header's 16-bit words sum to 0x{:04X}, expected 0",
                         Sum);
    }
  }
  return "";
}

bool RunsInPlace(uint8_t FileType) {
  return FileType == FV_FILETYPE_SECURITY_CORE || FileType == FV_FILETYPE_PEI_CORE ||
         FileType == FV_FILETYPE_PEIM || FileType == FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

void ForEachFile(const std::vector<VolumeNode> &Volumes,
                 const std::function<void(const FileNode &, const VolumeNode &)> &Visit) {
  for (const VolumeNode &V : Volumes) {
    for (const FileNode &F : V.Files) {
      Visit(F, V);
      VisitSections(F.Sections, Visit);
    }
  }
}

void ForEachSection(const std::vector<SectionNode> &Sections,
                    const std::function<void(const SectionNode &)> &Visit) {
  for (const SectionNode &S : Sections) {
    Visit(S);
    ForEachSection(S.Sections, Visit);
  }
}

FlashImage ReadFlashImage(std::vector<uint8_t> Bytes, const std::string &Name,
                          std::optional<uint64_t> FlashBase) {
  // Checked before any parsing; exactly 64 MiB is still accepted.
  if (Bytes.size() > MAX_FLASH_IMAGE_SIZE) {
    throw Error(fmt::format("{}: 0x{:X} bytes, more than the 64 MiB a flash image can hold", Name,
                            Bytes.size()));
  }
  FlashImage I;
  I.Name = Name;
  I.Bytes = std::move(Bytes);
  const std::vector<uint8_t> &B = I.Bytes;
  I.SearchStart = 0;
  I.SearchEnd = B.size();
  // An unreadable descriptor is recorded as a problem and not fatal: the search range keeps the
  // whole-image values set just above.
  try {
    I.Descriptor = ReadFlashDescriptor(B, "");
  } catch (const Error &E) {
    std::string M = E.what();
    I.DescriptorProblems.push_back(
        {FLASH_DESCRIPTOR_SIGNATURE_OFFSET,
         M.substr(M.find(": ", 1) + 2) + "; volumes are searched in the whole image"});
  }
  if (I.Descriptor && I.Descriptor->Bios()) {
    I.SearchStart = I.Descriptor->Bios()->Base;
    I.SearchEnd = I.Descriptor->Bios()->End;
  }

  detail::WalkState W{I};
  uint64_t LoneLength = 0;
  if (!I.Descriptor && B.size() >= 56 && Get32(B, 40) == FV_SIGNATURE) {
    for (int K = 7; K >= 0; --K) LoneLength = LoneLength << 8 | B[32 + size_t(K)];
  }
  // The checksum is left out here so that a volume with a bad header sum still counts as a lone
  // volume. An empty input has matching zero lengths but is refused for lacking 56 bytes.
  I.LoneVolume = LoneLength == B.size() && VolumeHeaderFault(B, 0, B.size(), false).empty();
  if (I.LoneVolume) {
    I.Volumes.push_back(detail::WalkVolume(W, IMAGE_SPACE, 0, 0));
    I.Regions.push_back({true, 0, B.size(), 0, {}});
  } else {
    uint64_t GapStart = I.SearchStart;
    std::vector<Problem> GapProblems;
    // Ends the current gap at End and gives it the refused headers collected so far. Volumes that
    // touch leave no gap between them.
    auto CloseGap = [&](uint64_t End) {
      if (End > GapStart || !GapProblems.empty())
        I.Regions.push_back({false, GapStart, End - GapStart, 0, GapProblems});
      GapProblems.clear();
    };
    uint64_t At = AlignUp(I.SearchStart, 8);
    while (At + 56 <= I.SearchEnd) {
      if (Get32(B, size_t(At + 40)) != FV_SIGNATURE) {
        At += 8;
        continue;
      }
      std::string Fault = VolumeHeaderFault(B, At, I.SearchEnd);
      if (!Fault.empty()) {
        GapProblems.push_back({At, "a volume header here is refused: " + Fault});
        // A refused header's length is not believed, so the scan moves on by one step and can
        // still find a volume inside that range.
        At += 8;
        continue;
      }
      // The gap goes in before the volume so that Regions stays in offset order.
      CloseGap(At);
      I.Volumes.push_back(detail::WalkVolume(W, IMAGE_SPACE, At, 0));
      const VolumeNode &V = I.Volumes.back();
      I.Regions.push_back({true, At, V.Length, I.Volumes.size() - 1, {}});
      At = AlignUp(At + V.Length, 8);
      // Rounding up can carry At past the search end; the cap keeps the closing gap's size from
      // wrapping.
      GapStart = std::min(At, I.SearchEnd);
    }
    CloseGap(I.SearchEnd);
  }

  // With a BIOS region, its end and not the image's end meets 4 GiB. A region ending at 0x1000000
  // gives base 0xFF000000.
  uint64_t Top = I.Descriptor && I.Descriptor->Bios() ? I.SearchEnd : B.size();
  if (FlashBase) {
    I.Base = *FlashBase;
    I.BaseOrigin = "given (--flash-base)";
  } else if (I.LoneVolume && !I.Volumes.empty()) {
    std::optional<uint64_t> Inferred = InferredVolumeAddress(I.Volumes[0]);
    // An inferred address that would push the volume past 4 GiB is dropped in favour of the
    // top-of-space default.
    if (Inferred && *Inferred + B.size() <= FOUR_GIB) {
      I.Base = *Inferred;
      I.BaseOrigin = "a lone volume, where its TE images run in place";
    } else {
      I.Base = FOUR_GIB - B.size();
      I.BaseOrigin = "a lone volume without TE images, at the top of the 4 GiB space";
    }
  } else {
    I.Base = FOUR_GIB - Top;
    I.BaseOrigin = I.Descriptor && I.Descriptor->Bios()
                       ? "the BIOS region ends at the top of the 4 GiB space"
                       : "the image ends at the top of the 4 GiB space";
  }
  // Only a given base can fail here, since the bases chosen above end at or below 4 GiB.
  if (I.Base + Top > FOUR_GIB) {
    throw Error(fmt::format(
        "{}: mapped at 0x{:X}, its 0x{:X} bytes{} would reach past 4 GiB, outside the 32-bit "
        "address space",
        Name, I.Base, Top, Top == B.size() ? "" : " up to the BIOS region's end"));
  }
  detail::CheckRunInPlace(I);
  return I;
}

}  // namespace pulsetrail
