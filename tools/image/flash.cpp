#include "tools/image/flash.h"

#include <algorithm>
#include <map>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/common/path_text.h"
#include "tools/common/quoted.h"
#include "tools/image/bytes.h"
#include "tools/image/walk.h"

namespace pulsetrail {

const Guid VOLUME_TOP_FILE_GUID = GuidFromText("1BA0062E-C779-4582-8566-336AE8F78F09");

namespace {
constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint32_t MIN_VOLUME_HEADER = 56 + 8;  // fixed fields and the block map's {0, 0}

using ProblemVisit = std::function<bool(int Space, const Problem &)>;

// Visits the problems in order until Visit returns false; false then.
bool VisitProblems(const std::vector<Problem> &Problems, int Space, const ProblemVisit &Visit) {
  for (const Problem &P : Problems) {
    if (!Visit(Space, P)) return false;
  }
  return true;
}
bool VisitVolume(const VolumeNode &V, const ProblemVisit &Visit);
bool VisitSectionProblems(const std::vector<SectionNode> &Sections, const ProblemVisit &Visit) {
  for (const SectionNode &S : Sections) {
    if (!VisitProblems(S.Problems, S.Space, Visit) || !VisitSectionProblems(S.Sections, Visit))
      return false;
    for (const VolumeNode &V : S.Volumes) {
      if (!VisitVolume(V, Visit)) return false;
    }
  }
  return true;
}
bool VisitFile(const FileNode &F, const ProblemVisit &Visit) {
  return VisitProblems(F.Problems, F.Space, Visit) && VisitSectionProblems(F.Sections, Visit);
}
bool VisitVolume(const VolumeNode &V, const ProblemVisit &Visit) {
  if (!VisitProblems(V.Problems, V.Space, Visit)) return false;
  for (const FileNode &F : V.Files) {
    if (!VisitFile(F, Visit)) return false;
  }
  return true;
}
void VisitImage(const FlashImage &I, const ProblemVisit &Visit) {
  if (!VisitProblems(I.DescriptorProblems, IMAGE_SPACE, Visit)) return;
  if (I.LoneFile && !VisitFile(*I.LoneFile, Visit)) return;
  for (const FlashRegion &R : I.Regions) {
    bool Go = R.IsVolume ? VisitVolume(I.Volumes[R.Volume], Visit)
                         : VisitProblems(R.Problems, IMAGE_SPACE, Visit);
    if (!Go) return;
  }
}

std::string ProblemLine(const FlashImage &I, int Space, const Problem &P) {
  std::string Label = I.SpaceLabel(Space);
  return fmt::format("offset 0x{:X}{}: {}", P.Offset, Label.empty() ? "" : " " + Label, P.Text);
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

std::string UiNameInLine(const std::string &Name) {
  bool Plain = std::none_of(Name.begin(), Name.end(), [](char C) {
    auto B = static_cast<unsigned char>(C);
    return B < 0x20 || B == 0x7F;
  });
  return Plain ? Name : Quoted(Name);
}

std::string FileNode::Label() const {
  return fmt::format("file {}{} at offset 0x{:X}", GuidText(Name),
                     UiName.empty() ? "" : " (" + UiNameInLine(UiName) + ")", Offset);
}

std::string FileNode::FirstProblem(const FlashImage &Image) const {
  std::string Out;
  VisitFile(*this, [&](int Space, const Problem &P) {
    Out = ProblemLine(Image, Space, P);
    return false;
  });
  return Out;
}

bool VolumeNode::Damaged() const {
  return !VisitVolume(*this, [](int, const Problem &) { return false; });
}

std::string VolumeNode::FirstProblem(const FlashImage &Image) const {
  std::string Out;
  VisitVolume(*this, [&](int Space, const Problem &P) {
    Out = ProblemLine(Image, Space, P);
    return false;
  });
  return Out;
}

std::string FlashImage::SpaceLabel(int Space) const {
  if (Space == IMAGE_SPACE || Space < 0 || size_t(Space) >= Decoded.size()) return "";
  return "in the " + Decoded[size_t(Space)].Label;
}

// An index that is neither IMAGE_SPACE nor in Decoded throws std::out_of_range from at().
const std::vector<uint8_t> &FlashImage::SpaceBytes(int Space) const {
  return Space == IMAGE_SPACE ? Bytes : Decoded.at(size_t(Space)).Bytes;
}

std::vector<std::string> FlashImage::AllProblems() const {
  std::vector<std::string> Out;
  VisitImage(*this, [&](int Space, const Problem &P) {
    Out.push_back(ProblemLine(*this, Space, P));
    return true;
  });
  return Out;
}

std::vector<DamageRecord> FlashImage::AllDamage() const {
  std::vector<DamageRecord> Out;
  VisitImage(*this, [&](int Space, const Problem &P) {
    Out.push_back({Name, SpaceLabel(Space), P.Offset, P.Field, P.Text});
    return true;
  });
  return Out;
}

std::string DamageRecord::Line() const {
  return fmt::format("{}: offset 0x{:X}{}: {}", PathText(Path), Offset, In.empty() ? "" : " " + In,
                     Text);
}

std::vector<std::string> FlashImage::ProblemsOutside(uint64_t Start, uint64_t End) const {
  std::vector<std::string> Out;
  VisitImage(*this, [&](int Space, const Problem &P) {
    if (Space != IMAGE_SPACE || P.Offset < Start || P.Offset >= End)
      Out.push_back(ProblemLine(*this, Space, P));
    return true;
  });
  return Out;
}

void FlashImage::RequireIntact() const {
  VisitImage(*this, [&](int Space, const Problem &P) -> bool {
    throw Error(fmt::format("{}: {}", PathText(Name), ProblemLine(*this, Space, P)));
  });
}

namespace {
// The checks of a volume header that cost nothing: room, signature, header
// length and volume length. "" when they hold.
std::string HeaderShapeFault(const std::vector<uint8_t> &B, uint64_t Offset, uint64_t Limit,
                             uint16_t &HeaderLength) {
  Limit = std::min<uint64_t>(Limit, B.size());
  if (Offset > Limit || Limit - Offset < 56) {
    return fmt::format("volume header: needs 56 bytes, 0x{:X} left",
                       Offset > Limit ? 0 : Limit - Offset);
  }
  const uint8_t *H = B.data() + Offset;
  if (Get32(B, size_t(Offset + 40)) != FV_SIGNATURE) return "volume Signature: expected \"_FVH\"";
  uint64_t Length = Get64(B, size_t(Offset + 32));
  HeaderLength = uint16_t(H[48] | H[49] << 8);
  if (HeaderLength < MIN_VOLUME_HEADER || HeaderLength % 2 != 0) {
    return fmt::format("volume HeaderLength: {} is not an even length of at least {}", HeaderLength,
                       MIN_VOLUME_HEADER);
  }
  if (HeaderLength > Length) {
    return fmt::format("volume HeaderLength: 0x{:X} reaches past FvLength (0x{:X})", HeaderLength,
                       Length);
  }
  if (Length > Limit - Offset) {
    return fmt::format(
        "volume FvLength: 0x{:X} is not between its header length (0x{:X}) and the 0x{:X} bytes "
        "left",
        Length, HeaderLength, Limit - Offset);
  }
  return "";
}

std::string ChecksumFault(uint16_t Sum) {
  if (Sum == 0) return "";
  return fmt::format("volume Checksum: the header's 16-bit words sum to 0x{:04X}, expected 0", Sum);
}

// Header checksums of volume candidates on the 8-byte steps from Base. Each
// is summed directly until so many have been that a table of running sums
// (one 16-bit sum per 8 bytes) is cheaper: a candidate on every step must
// not cost a 64 KiB sum each.
class CandidateSums {
 public:
  CandidateSums(const std::vector<uint8_t> &B, uint64_t Base, uint64_t End)
      : B_(B), Base_(Base), End_(End) {}

  uint16_t Sum(uint64_t At, uint16_t Length) {
    if (++Direct_ <= DIRECT_SUMS) return Sum16(B_.data() + At, Length);
    if (Running_.empty()) {
      Running_.resize(size_t((End_ - Base_) / 8 + 1));
      uint16_t S = 0;
      for (size_t K = 1; K < Running_.size(); ++K) {
        S = uint16_t(S + Sum16(B_.data() + Base_ + (K - 1) * 8, 8));
        Running_[K] = S;
      }
    }
    uint64_t Whole = Length / 8 * 8;
    size_t From = size_t((At - Base_) / 8), To = size_t((At + Whole - Base_) / 8);
    return uint16_t(Running_[To] - Running_[From] +
                    Sum16(B_.data() + At + Whole, size_t(Length - Whole)));
  }

 private:
  static constexpr unsigned DIRECT_SUMS = 64;
  const std::vector<uint8_t> &B_;
  uint64_t Base_, End_;
  unsigned Direct_ = 0;
  std::vector<uint16_t> Running_;
};

std::string Counted(uint64_t N) {
  std::string Digits = fmt::format("{}", N), Out;
  for (size_t K = 0; K < Digits.size(); ++K) {
    if (K != 0 && (Digits.size() - K) % 3 == 0) Out += ',';
    Out += Digits[K];
  }
  return Out;
}

// The refused volume headers of one gap, folded into one problem when there
// are more than one.
struct Refusals {
  uint64_t Count = 0, First = 0, Last = 0;
  std::string FirstWhy;

  void Add(uint64_t At, const std::string &Why) {
    if (Count++ == 0) {
      First = At;
      FirstWhy = Why;
    }
    Last = At;
  }
  void Into(std::vector<Problem> &Out) {
    if (Count == 1)
      Out.push_back({First, "a volume header here is refused: " + FirstWhy, "volume header"});
    if (Count > 1) {
      Out.push_back({First,
                     fmt::format("{} refused volume headers from 0x{:X} to 0x{:X}; the first: {}",
                                 Counted(Count), First, Last, FirstWhy),
                     "volume header"});
    }
    *this = Refusals();
  }
};

// Where the image maps (given, inferred for a lone volume, or with its end
// at the top of 4 GiB); throws when it would reach past 4 GiB.
void MapImage(FlashImage &I, std::optional<uint64_t> FlashBase) {
  const std::vector<uint8_t> &B = I.Bytes;
  uint64_t Top = I.Descriptor && I.Descriptor->Bios() ? I.SearchEnd : B.size();
  if (FlashBase) {
    I.Base = *FlashBase;
    I.BaseOrigin = "given (--flash-base)";
  } else if (I.LoneVolume && !I.Volumes.empty()) {
    std::optional<uint64_t> Inferred = InferredVolumeAddress(I.Volumes[0]);
    // Compared without the sum, which wraps for an address near 2^64.
    if (Inferred && B.size() <= FOUR_GIB && *Inferred <= FOUR_GIB - B.size()) {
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
  if (I.Base + Top > FOUR_GIB) {
    throw Error(fmt::format(
        "{}: mapped at 0x{:X}, its 0x{:X} bytes{} would reach past 4 GiB, outside the 32-bit "
        "address space",
        I.Name, I.Base, Top, Top == B.size() ? "" : " up to the BIOS region's end"));
  }
}

void RefuseOversized(const std::vector<uint8_t> &Bytes, const std::string &Name) {
  if (Bytes.size() > MAX_FLASH_IMAGE_SIZE) {
    throw Error(fmt::format("{}: 0x{:X} bytes, more than the 64 MiB a flash image can hold", Name,
                            Bytes.size()));
  }
}
}  // namespace

std::string VolumeHeaderFault(const std::vector<uint8_t> &B, uint64_t Offset, uint64_t Limit,
                              bool CheckChecksum) {
  uint16_t HeaderLength = 0;
  std::string Fault = HeaderShapeFault(B, Offset, Limit, HeaderLength);
  if (!Fault.empty() || !CheckChecksum) return Fault;
  return ChecksumFault(Sum16(B.data() + Offset, HeaderLength));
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
                          std::optional<uint64_t> FlashBase, bool Decode) {
  RefuseOversized(Bytes, Name);
  FlashImage I;
  I.Name = Name;
  I.Bytes = std::move(Bytes);
  const std::vector<uint8_t> &B = I.Bytes;
  I.SearchStart = 0;
  I.SearchEnd = B.size();
  try {
    I.Descriptor = ReadFlashDescriptor(B, "");
  } catch (const Error &E) {
    std::string M = E.what();
    I.DescriptorProblems.push_back(
        {FLASH_DESCRIPTOR_SIGNATURE_OFFSET,
         M.substr(M.find(": ", 1) + 2) + "; volumes are searched in the whole image",
         "flash descriptor"});
  }
  if (I.Descriptor && I.Descriptor->Bios()) {
    I.SearchStart = I.Descriptor->Bios()->Base;
    I.SearchEnd = I.Descriptor->Bios()->End;
  }
  if (I.Descriptor) {
    const std::vector<FlashRegionEntry> &Regions = I.Descriptor->Regions;
    for (size_t A = 0; A < Regions.size(); ++A) {
      for (size_t C = A + 1; C < Regions.size(); ++C) {
        const FlashRegionEntry &X = Regions[A], &Y = Regions[C];
        if (!X.Used || !Y.Used || X.End <= Y.Base || Y.End <= X.Base) continue;
        I.DescriptorProblems.push_back(
            {I.Descriptor->RegionTableOffset + 4 * Y.Index,
             fmt::format("flash descriptor region {} (0x{:X}-0x{:X}) overlaps region {} "
                         "(0x{:X}-0x{:X})",
                         Y.Name, Y.Base, Y.End - 1, X.Name, X.Base, X.End - 1),
             "flash descriptor region"});
      }
    }
  }

  detail::WalkState W{I};
  W.Decode = Decode;
  uint64_t LoneLength = 0;
  if (!I.Descriptor && B.size() >= 56 && Get32(B, 40) == FV_SIGNATURE) LoneLength = Get64(B, 32);
  I.LoneVolume = LoneLength == B.size() && VolumeHeaderFault(B, 0, B.size(), false).empty();
  if (I.LoneVolume) {
    W.TakeNode(I.DescriptorProblems, 0);
    I.Volumes.push_back(detail::WalkVolume(W, IMAGE_SPACE, 0, 0));
    I.Regions.push_back({true, 0, B.size(), 0, {}});
  } else {
    uint64_t GapStart = I.SearchStart;
    std::vector<Problem> GapProblems;
    Refusals Refused;
    auto CloseGap = [&](uint64_t End) {
      Refused.Into(GapProblems);
      if (End > GapStart || !GapProblems.empty())
        I.Regions.push_back({false, GapStart, End - GapStart, 0, GapProblems});
      GapProblems.clear();
    };
    uint64_t At = AlignUp(I.SearchStart, 8);
    CandidateSums Sums(B, At, I.SearchEnd);
    while (At + 56 <= I.SearchEnd) {
      if (Get32(B, size_t(At + 40)) != FV_SIGNATURE) {
        At += 8;
        continue;
      }
      uint16_t HeaderLength = 0;
      std::string Fault = HeaderShapeFault(B, At, I.SearchEnd, HeaderLength);
      if (Fault.empty()) Fault = ChecksumFault(Sums.Sum(At, HeaderLength));
      uint64_t Stated = Get64(B, size_t(At + 32));
      if (Fault.rfind("volume FvLength", 0) == 0 && Stated > I.SearchEnd - At &&
          HeaderLength <= I.SearchEnd - At && I.Truncated.size() < 16 &&
          Sums.Sum(At, HeaderLength) == 0) {
        I.Truncated.push_back({At, Stated, I.SearchEnd - At});
      }
      if (!Fault.empty()) {
        Refused.Add(At, Fault);
        At += 8;
        continue;
      }
      Refused.Into(GapProblems);
      if (!W.TakeNode(GapProblems, At)) break;
      CloseGap(At);
      I.Volumes.push_back(detail::WalkVolume(W, IMAGE_SPACE, At, 0));
      const VolumeNode &V = I.Volumes.back();
      I.Regions.push_back({true, At, V.Length, I.Volumes.size() - 1, {}});
      At = AlignUp(At + V.Length, 8);
      GapStart = std::min(At, I.SearchEnd);
    }
    CloseGap(I.SearchEnd);
  }
  MapImage(I, FlashBase);
  detail::CheckRunInPlace(W);
  return I;
}

FlashImage ReadLoneVolume(std::vector<uint8_t> Bytes, const std::string &Name, uint64_t Base) {
  return ReadLoneVolume(std::move(Bytes), Name, Base, [](const FileNode &) { return false; });
}

FlashImage ReadLoneVolume(std::vector<uint8_t> Bytes, const std::string &Name, uint64_t Base,
                          const std::function<bool(const FileNode &)> &Tolerated,
                          std::vector<DamageRecord> *Damage) {
  RefuseOversized(Bytes, Name);
  FlashImage I;
  I.Name = Name;
  I.Bytes = std::move(Bytes);
  I.LoneVolume = true;
  I.Base = Base;
  I.SearchEnd = I.Bytes.size();
  if (std::string Fault = VolumeHeaderFault(I.Bytes, 0, I.Bytes.size()); !Fault.empty()) {
    // The fault names its field first: where that field lies in the header.
    const struct {
      const char *Field;
      uint64_t At;
    } Fields[] = {{"volume header", 0},
                  {"volume Signature", 40},
                  {"volume HeaderLength", 48},
                  {"volume FvLength", 32},
                  {"volume Checksum", 50}};
    const auto *F = std::find_if(std::begin(Fields), std::end(Fields) - 1,
                                 [&](const auto &C) { return Fault.rfind(C.Field, 0) == 0; });
    if (!Damage) throw FileError(Name, F->At, Fault);
    Damage->push_back({Name, "", F->At, F->Field, Fault});
    return I;
  }
  detail::WalkState W{I};
  W.TakeNode(I.DescriptorProblems, 0);
  I.Volumes.push_back(detail::WalkVolume(W, IMAGE_SPACE, 0, 0));
  const VolumeNode &V = I.Volumes[0];
  I.Regions.push_back({true, 0, V.Length, 0, {}});
  if (!V.NotOpened.empty()) throw FileError(Name, 16, "volume FileSystemGuid: " + V.NotOpened);
  const ProblemVisit Refuse = [&](int Space, const Problem &P) -> bool {
    DamageRecord D{Name, I.SpaceLabel(Space), P.Offset, P.Field, P.Text};
    if (!Damage) throw Error(D.Line());
    Damage->push_back(std::move(D));
    return true;
  };
  VisitProblems(I.DescriptorProblems, IMAGE_SPACE, Refuse);
  VisitProblems(V.Problems, V.Space, Refuse);
  for (const FileNode &F : V.Files) {
    if (!Tolerated(F)) VisitFile(F, Refuse);
  }
  return I;
}

FlashImage ReadLoneFile(std::vector<uint8_t> Bytes, const std::string &Name, bool ErasePolarity) {
  RefuseOversized(Bytes, Name);
  FlashImage I;
  I.Name = Name;
  I.Bytes = std::move(Bytes);
  I.SearchEnd = I.Bytes.size();
  detail::WalkState W{I};
  I.LoneFile = detail::WalkLoneFile(W, ErasePolarity);
  I.RequireIntact();
  return I;
}

uint64_t SectionDataOffset(const std::vector<uint8_t> &File, uint8_t Type, const std::string &Name,
                           bool ErasePolarity) {
  FlashImage I = ReadLoneFile(File, Name, ErasePolarity);
  for (const SectionNode &S : I.LoneFile->Sections) {
    if (S.Type == Type) return S.DataOffset;
  }
  throw Error(fmt::format("{}: no {} section in the FFS file", Name, SectionTypeName(Type)));
}

}  // namespace pulsetrail
