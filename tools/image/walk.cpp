#include "tools/image/walk.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/image/bytes.h"
#include "tools/image/depex.h"
#include "tools/image/ffs.h"
#include "tools/image/lzma.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail::detail {

namespace {

// The text is parsed once, on the first call, and the same object is returned from then on.
const Guid &LzmaGuid() {
  static const Guid G = GuidFromText(LZMA_SECTION_GUID_TEXT);
  return G;
}

// A reader's error ("<file>: offset 0x..: field: what") as a Problem.
Problem FromError(const Error &E, uint64_t Fallback) {
  // A message "a.te: offset 0x1C: Machine: bad" becomes offset 0x1C with the text "Machine: bad".
  // Without such a location the whole message is kept and placed at Fallback.
  std::string M = E.what();
  size_t P = M.find("offset 0x");
  if (P != std::string::npos) {
    size_t End = P + 9;
    uint64_t Offset = 0;
    while (End < M.size() && std::isxdigit(static_cast<unsigned char>(M[End]))) {
      char C = char(std::tolower(static_cast<unsigned char>(M[End])));
      // Letters are lowered first, so 'C' becomes 'c' - 'a' + 10 = 12. Comparing with '9' is
      // enough to tell digits from letters here.
      Offset = Offset * 16 + uint64_t(C <= '9' ? C - '0' : C - 'a' + 10);
      ++End;
    }
    // Digits that are not followed by ": " are not taken as a location, and the message then falls
    // through to Fallback.
    if (M.compare(End, 2, ": ") == 0) return {Offset, M.substr(End + 2)};
  }
  return {Fallback, M};
}

// Copies the 16 bytes in stored order without a bounds check, so the caller must know that At + 16
// lies within B.
Guid GuidAt(const std::vector<uint8_t> &B, uint64_t At) {
  Guid G;
  std::copy(B.begin() + At, B.begin() + At + 16, G.Bytes.begin());
  return G;
}

// Types not named here, unknown ones included, are walked as section files.
bool FileHasSections(uint8_t Type) {
  return Type != FV_FILETYPE_RAW && Type != FV_FILETYPE_FFS_PAD;
}

// Declared ahead because OpenSection and WalkSections call each other.
void WalkSections(WalkState &W, int Space, uint64_t Start, uint64_t End, unsigned Depth,
                  std::vector<SectionNode> &Out, std::vector<Problem> &OwnerProblems);

// Whether contents one level further down may still be opened; records why
// not when they may not.
bool MayNest(SectionNode &S, unsigned Depth) {
  if (Depth < MAX_NESTING) return true;
  S.NotOpened = fmt::format("nested more than {} levels deep (the nesting limit)", MAX_NESTING);
  return false;
}

// What each kind of section holds, read or opened once its header is read.
// Fields: bytes of its own header fields after the common header, which
// must be there before its contents are looked at.

void OpenCompression(WalkState &W, SectionNode &S, unsigned Depth) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  uint64_t Fields = S.Offset + S.HeaderSize;
  S.Compression = true;
  S.UncompressedLength = Get32(B, size_t(Fields));
  S.CompressionType = B[Fields + 4];
  S.DataOffset = Fields + 5;
  S.DataSize = S.Offset + S.Size - S.DataOffset;
  if (S.CompressionType == COMPRESSION_NONE) {
    if (S.UncompressedLength != S.DataSize) {
      W.Report(S.Problems, FieldProblem(Fields, "compression section UncompressedLength",
                                        fmt::format("0x{:X}, but the "
                                                    "section holds 0x{:X} bytes uncompressed",
                                                    S.UncompressedLength, S.DataSize)));
    }
    if (!MayNest(S, Depth)) return;
    S.Opened = "not compressed";
    WalkSections(W, S.Space, S.DataOffset, S.Offset + S.Size, Depth + 1, S.Sections, S.Problems);
  } else if (S.CompressionType == COMPRESSION_STANDARD) {
    S.NotOpened = "standard compression: pulsetrail does not decode it";
  } else {
    W.Report(S.Problems, FieldProblem(Fields + 4, "compression section CompressionType",
                                      fmt::format("0x{:02X} "
                                                  "is neither 0 (not compressed) nor 1 (standard)",
                                                  S.CompressionType)));
  }
}

void OpenLzma(WalkState &W, SectionNode &S, unsigned Depth) {
  if (!W.Decode) {
    S.NotOpened = "LZMA: not decoded in this read";
    return;
  }
  if (!MayNest(S, Depth)) return;
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  uint64_t Room = MAX_DECODED_BYTES - W.DecodedBytes;
  std::vector<uint8_t> Decoded;
  try {
    Decoded = DecompressLzma(B.data() + S.DataOffset, size_t(S.DataSize),
                             std::min(Room, MAX_FLASH_IMAGE_SIZE));
  } catch (const Error &E) {
    std::string Why = E.what();
    if (Room < MAX_FLASH_IMAGE_SIZE) {
      Why += fmt::format(" ({} MiB decoded in all is the decoding limit; 0x{:X} bytes were left)",
                         MAX_DECODED_BYTES >> 20, Room);
    }
    W.Report(S.Problems, FieldProblem(S.DataOffset, "LZMA-compressed section data", Why));
    return;
  }
  W.DecodedBytes += Decoded.size();
  S.Opened = fmt::format("LZMA, 0x{:X} bytes decompressed", Decoded.size());
  std::string Parent = W.Image.SpaceLabel(S.Space);
  W.Image.Decoded.push_back(
      {std::move(Decoded), fmt::format("LZMA data of the section at 0x{:X}{}", S.Offset,
                                       Parent.empty() ? "" : " " + Parent)});
  int Inner = int(W.Image.Decoded.size() - 1);
  WalkSections(W, Inner, 0, W.Image.Decoded[size_t(Inner)].Bytes.size(), Depth + 1, S.Sections,
               S.Problems);
}

void OpenGuided(WalkState &W, SectionNode &S, unsigned Depth) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  uint64_t Fields = S.Offset + S.HeaderSize;
  S.Guided = true;
  S.Definition = GuidAt(B, Fields);
  S.GuidDataOffset = uint16_t(B[Fields + 16] | B[Fields + 17] << 8);
  S.GuidAttributes = uint16_t(B[Fields + 18] | B[Fields + 19] << 8);
  if (S.GuidDataOffset < S.HeaderSize + 20 || S.GuidDataOffset > S.Size) {
    W.Report(S.Problems,
             FieldProblem(Fields + 16, "GUID-defined section DataOffset",
                          fmt::format("0x{:X} is not between "
                                      "the end of its header (0x{:X}) and its Size (0x{:X})",
                                      S.GuidDataOffset, S.HeaderSize + 20, S.Size)));
    return;
  }
  S.DataOffset = S.Offset + S.GuidDataOffset;
  S.DataSize = S.Offset + S.Size - S.DataOffset;
  if (S.Definition == LzmaGuid()) {
    OpenLzma(W, S, Depth);
  } else if ((S.GuidAttributes & GUIDED_PROCESSING_REQUIRED) == 0) {
    if (!MayNest(S, Depth)) return;
    S.Opened = "no processing required";
    WalkSections(W, S.Space, S.DataOffset, S.Offset + S.Size, Depth + 1, S.Sections, S.Problems);
  } else {
    S.NotOpened =
        fmt::format("processing required by a GUID-defined kind pulsetrail does not know ({})",
                    GuidText(S.Definition));
  }
}

void OpenVolumeImage(WalkState &W, SectionNode &S, unsigned Depth) {
  if (!MayNest(S, Depth)) return;
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  std::string Fault = VolumeHeaderFault(B, S.DataOffset, S.DataOffset + S.DataSize, false);
  if (!Fault.empty()) {
    W.Report(S.Problems, FieldProblem(S.DataOffset, "firmware-volume image", Fault));
    return;
  }
  if (!W.TakeNode(S.Problems, S.DataOffset)) return;
  S.Opened = "firmware volume";
  S.Volumes.push_back(WalkVolume(W, S.Space, S.DataOffset, Depth + 1));
}

void ReadUiSection(WalkState &W, SectionNode &S, unsigned) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  ContentsText T = DecodeUiName(B.data() + S.DataOffset, size_t(S.DataSize));
  S.UiName = std::move(T.Text);
  if (!T.Fault.empty())
    W.Report(S.Problems, {S.DataOffset + T.FaultAt, T.Fault, "user-interface name"});
}

// The expression as text, or its opcodes one by one with the reason it
// cannot be evaluated.
void ReadDepexSection(WalkState &W, SectionNode &S, unsigned) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  DecodedDepex D = DecodeDepex(B.data() + S.DataOffset, size_t(S.DataSize),
                               S.Type == EFI_SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe);
  if (D.Ok()) {
    S.Depex = DepexText(D);
  } else {
    S.Depex = DepexOpcodesText(D);
    W.Report(S.Problems, FieldProblem(S.DataOffset + D.Problem->Offset, "dependency expression",
                                      D.Problem->What));
  }
}

// A TE or PE32 image: where it runs in place; its faults as problems.
template <class Read>
void ReadImage(WalkState &W, SectionNode &S, const char *Kind, Read ReadAndPlace) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  std::vector<uint8_t> Bytes(B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize);
  try {
    XipCheck X;
    X.Kind = Kind;
    X.RunsInPlaceAt = ReadAndPlace(Bytes);
    S.Xip = std::make_shared<XipCheck>(std::move(X));
  } catch (const Error &E) {
    Problem P = FromError(E, 0);
    P.Offset += S.DataOffset;
    P.Field = std::string(Kind) + " image";
    P.Text = P.Field + ": " + P.Text;
    W.Report(S.Problems, P);
  }
}

void ReadTeSection(WalkState &W, SectionNode &S, unsigned) {
  ReadImage(W, S, "TE",
            [](const std::vector<uint8_t> &Te) { return ReadTe(Te, "").HeaderAddress(); });
}

void ReadPeSection(WalkState &W, SectionNode &S, unsigned) {
  ReadImage(W, S, "PE32",
            [](const std::vector<uint8_t> &Pe) { return uint64_t(ReadPe(Pe, "").ImageBase); });
}

using Opener = void (*)(WalkState &, SectionNode &, unsigned Depth);
struct SectionKind {
  uint8_t Type;
  const char *Name;
  uint32_t Fields;         // header fields after the common header
  const char *FieldsText;  // what they are, for a section too small to hold them
  Opener Open;             // nullptr: contents are kept as they are
};
constexpr SectionKind SECTION_KINDS[] = {
    {EFI_SECTION_COMPRESSION, "COMPRESSION", 5, "its UncompressedLength and CompressionType",
     OpenCompression},
    {EFI_SECTION_GUID_DEFINED, "GUID_DEFINED", 20, "its GUID, DataOffset and Attributes",
     OpenGuided},
    {EFI_SECTION_PE32, "PE32", 0, "", ReadPeSection},
    {EFI_SECTION_PIC, "PIC", 0, "", nullptr},
    {EFI_SECTION_TE, "TE", 0, "", ReadTeSection},
    {EFI_SECTION_DXE_DEPEX, "DXE_DEPEX", 0, "", ReadDepexSection},
    {EFI_SECTION_VERSION, "VERSION", 0, "", nullptr},
    {EFI_SECTION_USER_INTERFACE, "USER_INTERFACE", 0, "", ReadUiSection},
    {EFI_SECTION_COMPATIBILITY16, "COMPATIBILITY16", 0, "", nullptr},
    {EFI_SECTION_FIRMWARE_VOLUME_IMAGE, "FIRMWARE_VOLUME_IMAGE", 0, "", OpenVolumeImage},
    {EFI_SECTION_FREEFORM_SUBTYPE_GUID, "FREEFORM_SUBTYPE_GUID", 0, "", nullptr},
    {EFI_SECTION_RAW, "RAW", 0, "", nullptr},
    {EFI_SECTION_PEI_DEPEX, "PEI_DEPEX", 0, "", ReadDepexSection},
};

const SectionKind *KindOf(uint8_t Type) {
  for (const SectionKind &K : SECTION_KINDS) {
    if (K.Type == Type) return &K;
  }
  return nullptr;
}

void OpenSection(WalkState &W, SectionNode &S, unsigned Depth) {
  const SectionKind *K = KindOf(S.Type);
  if (K == nullptr || K->Open == nullptr) return;
  if (S.Size < S.HeaderSize + K->Fields) {
    W.Report(S.Problems,
             FieldProblem(S.Offset, std::string(K->Name) + " section Size",
                          fmt::format("0x{:X} leaves no room for {}", S.Size, K->FieldsText)));
    return;
  }
  K->Open(W, S, Depth);
}

void WalkSections(WalkState &W, int Space, uint64_t Start, uint64_t End, unsigned Depth,
                  std::vector<SectionNode> &Out, std::vector<Problem> &OwnerProblems) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(Space);
  uint64_t At = Start;
  while (true) {
    At = Start + AlignUp(At - Start, 4);
    if (At >= End) break;
    if (End - At < SECTION_COMMON_HEADER_SIZE) {
      W.Report(OwnerProblems, FieldProblem(At, "section header",
                                           fmt::format("needs 4 bytes, 0x{:X} left", End - At)));
      return;
    }
    if (!W.TakeNode(OwnerProblems, At)) return;
    SectionNode S;
    S.Space = Space;
    S.Offset = At;
    S.Size = uint32_t(B[At] | B[At + 1] << 8 | B[At + 2] << 16);
    S.Type = B[At + 3];
    if (S.Size == 0xFFFFFF) {
      if (End - At < 8) {
        W.Report(OwnerProblems, FieldProblem(At, "section ExtendedSize",
                                             "needs 8 bytes of header, the file ends first"));
        return;
      }
      S.Size = Get32(B, size_t(At + 4));
      S.HeaderSize = 8;
    }
    if (S.Size < S.HeaderSize || S.Size > End - At) {
      W.Report(OwnerProblems,
               FieldProblem(At, "section Size",
                            fmt::format("0x{:X} is not between 0x{:X} and the 0x{:X} bytes "
                                        "left; the sections after it are not read",
                                        S.Size, S.HeaderSize, End - At)));
      return;
    }
    S.DataOffset = At + S.HeaderSize;
    S.DataSize = S.Size - S.HeaderSize;
    OpenSection(W, S, Depth);
    At += S.Size;
    Out.push_back(std::move(S));
  }
}

// The header sum with IntegrityCheck.File (byte 17) and State (byte 23)
// counted as zero, as the header check is defined.
uint8_t HeaderSum(const uint8_t *H, uint32_t HeaderSize) {
  return uint8_t(Sum8(H, HeaderSize) - H[17] - H[23]);
}

// Where a file header plausibly stands: its check holds, its size fits.
bool PlausibleFile(const std::vector<uint8_t> &B, uint64_t At, uint64_t End) {
  if (End - At < FFS_HEADER_SIZE) return false;
  uint32_t Size = uint32_t(B[At + 20] | B[At + 21] << 8 | B[At + 22] << 16);
  return HeaderSum(B.data() + At, FFS_HEADER_SIZE) == 0 && Size >= FFS_HEADER_SIZE &&
         Size <= End - At && B[At + 18] != 0 && B[At + 18] != 0xFF;
}

// Where a file lies: the space, how its volume stores state bits and
// whether it allows large files; the volume's bounds when it has one.
struct FileContext {
  int Space = IMAGE_SPACE;
  bool ErasePolarity = true;
  bool Ffs3 = true;
  bool InVolume = false;
  uint64_t VolumeStart = 0, VolumeEnd = 0;
};

// Reads the file node at At of its space, the bytes up to End available to
// it. Returns false when the header is unusable (the caller
// resynchronises); those faults are left in F.Problems uncounted, for the
// caller to report or drop.
bool ReadFileNode(WalkState &W, const FileContext &C, uint64_t At, uint64_t End, unsigned Depth,
                  FileNode &F) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(C.Space);
  F.Space = C.Space;
  F.Offset = At;
  F.Name = GuidAt(B, At);
  F.HeaderChecksum = B[At + 16];
  F.FileChecksum = B[At + 17];
  F.Type = B[At + 18];
  F.Attributes = B[At + 19];
  F.Size = uint32_t(B[At + 20] | B[At + 21] << 8 | B[At + 22] << 16);
  F.State = B[At + 23];
  F.StateBits = C.ErasePolarity ? uint8_t(~F.State) : F.State;
  F.VolumeTop = F.Name == VOLUME_TOP_FILE_GUID;
  if (F.Attributes & FFS_ATTRIB_LARGE_FILE) {
    if (!C.Ffs3) {
      F.Problems.push_back(FieldProblem(At + 19, "FFS file Attributes",
                                        "LARGE_FILE is set, but only an FFS3 volume "
                                        "holds large files"));
      return false;
    }
    if (End - At < FFS_FILE_HEADER2_SIZE) {
      F.Problems.push_back(FieldProblem(At, "FFS file header",
                                        "a large file's 32-byte header does not fit before "
                                        "the volume's end"));
      return false;
    }
    F.Size = Get64(B, size_t(At + 24));
    F.HeaderSize = FFS_FILE_HEADER2_SIZE;
  }
  uint8_t Sum = HeaderSum(B.data() + At, F.HeaderSize);
  F.HeaderChecksumOk = Sum == 0;
  if (!F.HeaderChecksumOk) {
    F.Problems.push_back(FieldProblem(At + 16, "FFS file IntegrityCheck.Header",
                                      fmt::format("the header sums "
                                                  "to 0x{:02X}, expected 0",
                                                  Sum)));
    return false;
  }
  if (F.Size < F.HeaderSize) {
    F.Problems.push_back(FieldProblem(At + 20, "FFS file Size",
                                      fmt::format("0x{:X} is below the 0x{:X}-byte "
                                                  "header",
                                                  F.Size, F.HeaderSize)));
    return false;
  }
  if (F.Size > End - At) {
    F.Problems.push_back(
        FieldProblem(At + 20, "FFS file Size",
                     fmt::format("0x{:X} reaches past the end of the "
                                 "{} (0x{:X} bytes left)",
                                 F.Size, C.InVolume ? "volume" : "file", End - At)));
    return false;
  }
  const uint8_t *Data = B.data() + F.DataOffset();
  size_t DataSize = size_t(F.Size - F.HeaderSize);
  if (F.Attributes & FFS_ATTRIB_CHECKSUM) {
    uint8_t DataSum = uint8_t(Sum8(Data, DataSize) + F.FileChecksum);
    F.FileChecksumOk = DataSum == 0;
    if (!F.FileChecksumOk) {
      W.Report(F.Problems, FieldProblem(At + 17, "FFS file IntegrityCheck.File",
                                        fmt::format("the data and "
                                                    "check sum to 0x{:02X}, expected 0",
                                                    DataSum)));
    }
  } else {
    F.FileChecksumOk = F.FileChecksum == FFS_FIXED_CHECKSUM;
    if (!F.FileChecksumOk) {
      W.Report(F.Problems, FieldProblem(At + 17, "FFS file IntegrityCheck.File",
                                        fmt::format("0x{:02X}, "
                                                    "expected 0xAA for a file without the CHECKSUM "
                                                    "attribute",
                                                    F.FileChecksum)));
    }
  }
  if (C.InVolume) {
    uint32_t Alignment = FfsAlignmentBytes(F.Attributes);
    uint64_t InVolume = F.DataOffset() - C.VolumeStart;
    if (InVolume % Alignment != 0) {
      W.Report(F.Problems, {At + 19,
                            fmt::format("FFS file data at volume offset 0x{:X}: off the "
                                        "file's DATA_ALIGNMENT of {} bytes",
                                        InVolume, Alignment),
                            "FFS file Attributes"});
    }
    if (F.VolumeTop && At + F.Size != C.VolumeEnd) {
      W.Report(F.Problems,
               {At, fmt::format("volume-top file: ends at 0x{:X}, not at the top of its volume "
                                "(0x{:X})",
                                At + F.Size, C.VolumeEnd)});
    }
  }
  if (FileHasSections(F.Type)) {
    WalkSections(W, C.Space, F.DataOffset(), At + F.Size, Depth, F.Sections, F.Problems);
    for (const SectionNode &S : F.Sections) {
      if (S.Type == EFI_SECTION_USER_INTERFACE && F.UiName.empty()) F.UiName = S.UiName;
    }
  }
  return true;
}

// Whether the header at At starts with erased bytes and does not check as a
// file header: free space with something placed after it, not a file.
bool ErasedStart(const std::vector<uint8_t> &B, uint64_t At, uint8_t Erased) {
  bool Leading =
      std::all_of(B.begin() + At, B.begin() + At + 8, [&](uint8_t C) { return C == Erased; });
  return Leading && HeaderSum(B.data() + At, FFS_HEADER_SIZE) != 0;
}
}  // namespace

void WalkState::Report(std::vector<Problem> &To, Problem P) {
  if (Problems >= MAX_WALK_PROBLEMS) {
    if (!ProblemLimitReached) {
      ProblemLimitReached = true;
      To.push_back({P.Offset, fmt::format("more than {} problems: those from here on are not "
                                          "recorded (the problem limit)",
                                          MAX_WALK_PROBLEMS)});
    }
    return;
  }
  ++Problems;
  To.push_back(std::move(P));
}

bool WalkState::TakeNode(std::vector<Problem> &To, uint64_t Offset) {
  if (Nodes < MAX_WALK_NODES) {
    ++Nodes;
    return true;
  }
  if (!NodeLimitReached) {
    NodeLimitReached = true;
    To.push_back({Offset, fmt::format("more than {} volumes, files and sections: the walk "
                                      "stops here (the node limit)",
                                      MAX_WALK_NODES)});
  }
  return false;
}

// Finds the largest power of two up to 0x1000 that divides all the section RVAs, then lowers it to
// the file's data alignment if that is smaller. RVAs 0x240 and 0x1000 give 0x40, and a file
// alignment of 0x20 makes it 0x20. With no sections it starts from 0x1000; a file alignment of 0
// or 1 sets no limit.
uint32_t TeSectionAlignment(const std::vector<uint32_t> &SectionRvas, uint32_t FileDataAlignment) {
  uint32_t Alignment = 0x1000;
  for (uint32_t Rva : SectionRvas) {
    while (Alignment > 1 && Rva % Alignment != 0) Alignment >>= 1;
  }
  if (FileDataAlignment > 1) Alignment = std::min(Alignment, FileDataAlignment);
  return Alignment;
}

FileNode WalkLoneFile(WalkState &W, bool ErasePolarity) {
  FileContext C;
  C.ErasePolarity = ErasePolarity;
  FileNode F;
  const std::vector<uint8_t> &B = W.Image.Bytes;
  if (B.size() < FFS_HEADER_SIZE) {
    F.Problems.push_back(FieldProblem(0, "FFS file header",
                                      fmt::format("needs 24 bytes, the file has {}", B.size())));
    return F;
  }
  W.TakeNode(F.Problems, 0);
  ReadFileNode(W, C, 0, B.size(), 0, F);
  return F;
}

VolumeNode WalkVolume(WalkState &W, int Space, uint64_t Offset, unsigned Depth) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(Space);
  VolumeNode V;
  V.Space = Space;
  V.Offset = Offset;
  V.FileSystem = GuidAt(B, Offset + 16);
  V.KnownFileSystem =
      V.FileSystem == FFS2_FILE_SYSTEM_GUID || V.FileSystem == FFS3_FILE_SYSTEM_GUID;
  V.Ffs3 = V.FileSystem == FFS3_FILE_SYSTEM_GUID;
  V.Length = Get64(B, size_t(Offset + 32));
  V.Attributes = Get32(B, size_t(Offset + 44));
  V.HeaderLength = uint16_t(B[Offset + 48] | B[Offset + 49] << 8);
  V.Checksum = uint16_t(B[Offset + 50] | B[Offset + 51] << 8);
  V.ExtHeaderOffset = uint16_t(B[Offset + 52] | B[Offset + 53] << 8);
  V.Revision = B[Offset + 55];
  uint16_t Sum = Sum16(B.data() + Offset, V.HeaderLength);
  V.ChecksumOk = Sum == 0;
  if (!V.ChecksumOk) {
    W.Report(V.Problems, FieldProblem(Offset + 50, "volume Checksum",
                                      fmt::format("the header's 16-bit words "
                                                  "sum to 0x{:04X}, expected 0",
                                                  Sum)));
  }
  if (V.Revision != 2)
    W.Report(V.Problems, FieldProblem(Offset + 55, "volume Revision",
                                      fmt::format("{}, expected 2", V.Revision)));
  uint64_t Blocks = 0;
  bool BlocksOverflow = false;
  for (uint64_t At = Offset + 56;; At += 8) {
    if (At + 8 > Offset + V.HeaderLength) {
      W.Report(V.Problems, FieldProblem(At, "volume block map",
                                        "no {0, 0} entry before the end of the header"));
      break;
    }
    FvBlock Block{Get32(B, size_t(At)), Get32(B, size_t(At + 4))};
    if (Block.NumBlocks == 0 && Block.Length == 0) {
      if (!BlocksOverflow && Blocks != V.Length) {
        W.Report(V.Problems, FieldProblem(Offset + 56, "volume block map",
                                          fmt::format("its blocks add up to "
                                                      "0x{:X} bytes, but FvLength is 0x{:X}",
                                                      Blocks, V.Length)));
      }
      break;
    }
    uint64_t Bytes = uint64_t(Block.NumBlocks) * Block.Length;
    BlocksOverflow |= Blocks + Bytes < Blocks;
    Blocks += Bytes;
    V.BlockMap.push_back(Block);
  }
  uint64_t Start = V.HeaderLength;
  if (V.ExtHeaderOffset != 0) {
    uint64_t Ext = Offset + V.ExtHeaderOffset;
    if (V.ExtHeaderOffset < V.HeaderLength || V.ExtHeaderOffset + uint64_t(20) > V.Length) {
      W.Report(V.Problems, FieldProblem(Offset + 52, "volume ExtHeaderOffset",
                                        fmt::format("0x{:X} is not "
                                                    "between the header's end and the "
                                                    "volume's end",
                                                    V.ExtHeaderOffset)));
    } else {
      uint32_t ExtSize = Get32(B, size_t(Ext + 16));
      if (ExtSize < 20 || V.ExtHeaderOffset + uint64_t(ExtSize) > V.Length) {
        W.Report(V.Problems, FieldProblem(Ext + 16, "extended volume header ExtHeaderSize",
                                          fmt::format("0x{:X} is out of "
                                                      "range",
                                                      ExtSize)));
      } else {
        V.FvName = GuidAt(B, Ext);
        Start = V.ExtHeaderOffset + uint64_t(ExtSize);
      }
    }
  }
  V.FilesOffset = AlignUp(Start, 8);
  V.FreeSpaceOffset = V.FilesOffset;
  if (!V.KnownFileSystem) {
    V.NotOpened = fmt::format("file system {} is not a firmware file system (FFS2 or FFS3)",
                              GuidText(V.FileSystem));
    return V;
  }
  FileContext C;
  C.Space = Space;
  C.ErasePolarity = V.ErasePolarity();
  C.Ffs3 = V.Ffs3;
  C.InVolume = true;
  C.VolumeStart = Offset;
  C.VolumeEnd = Offset + V.Length;
  uint64_t End = Offset + V.Length;
  uint8_t Erased = V.ErasedByte();
  uint64_t At = Offset + V.FilesOffset;
  uint64_t LastEnd = At;
  bool Resyncing = false;
  while (At + FFS_HEADER_SIZE <= End) {
    bool Free = std::all_of(B.begin() + At, B.begin() + At + FFS_HEADER_SIZE,
                            [&](uint8_t Byte) { return Byte == Erased; });
    if (Free || ErasedStart(B, At, Erased)) {
      auto Used = std::find_if(B.begin() + At, B.begin() + End,
                               [&](uint8_t Byte) { return Byte != Erased; });
      if (Used == B.begin() + End) break;
      uint64_t UsedAt = uint64_t(Used - B.begin());
      if (!Resyncing) {
        W.Report(V.Problems, FieldProblem(UsedAt, "volume free space",
                                          fmt::format("byte 0x{:02X} is not the "
                                                      "erase value 0x{:02X}; data after the free "
                                                      "space",
                                                      *Used, Erased)));
      }
      Resyncing = true;
      // Past the erased bytes (on the 8-byte step), so the walk always moves
      // on.
      uint64_t Next = Offset + (UsedAt - Offset) / 8 * 8;
      At = Next > At ? Next : At + 8;
      continue;
    }
    if (Resyncing && !PlausibleFile(B, At, End)) {
      At += 8;
      continue;
    }
    if (!W.TakeNode(V.Problems, At)) break;
    FileNode F;
    if (!ReadFileNode(W, C, At, End, Depth, F)) {
      --W.Nodes;
      if (!Resyncing) {
        for (Problem &P : F.Problems) {
          P.Text += "; the walk goes on at the next valid file header";
          W.Report(V.Problems, P);
        }
      }
      Resyncing = true;
      At += 8;
      continue;
    }
    Resyncing = false;
    uint64_t Next = At + F.Size;
    V.Files.push_back(std::move(F));
    At = Offset + AlignUp(Next - Offset, 8);
    LastEnd = std::min(At, End);
  }
  V.FreeSpaceOffset = LastEnd - Offset;
  return V;
}

}  // namespace pulsetrail::detail

namespace pulsetrail {
std::string SectionTypeName(uint8_t Type) {
  const detail::SectionKind *K = detail::KindOf(Type);
  return K ? K->Name : fmt::format("0x{:02X}", Type);
}
}  // namespace pulsetrail
