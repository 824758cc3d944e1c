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
#include "tools/image/te.h"

namespace pulsetrail::detail {

namespace {
constexpr uint16_t GUIDED_PROCESSING_REQUIRED = 0x01;
constexpr uint16_t GUIDED_AUTH_STATUS_VALID = 0x02;
constexpr uint8_t COMPRESSION_NONE = 0;
constexpr uint8_t COMPRESSION_STANDARD = 1;
constexpr uint32_t FFS_FILE_HEADER2_SIZE = 32;

const Guid &LzmaGuid() {
  static const Guid G = GuidFromText(LZMA_SECTION_GUID_TEXT);
  return G;
}

// A reader's error ("<file>: offset 0x..: field: what") as a Problem.
Problem FromError(const Error &E, uint64_t Fallback) {
  std::string M = E.what();
  size_t P = M.find("offset 0x");
  if (P != std::string::npos) {
    size_t End = P + 9;
    uint64_t Offset = 0;
    while (End < M.size() && std::isxdigit(static_cast<unsigned char>(M[End]))) {
      char C = char(std::tolower(static_cast<unsigned char>(M[End])));
      Offset = Offset * 16 + uint64_t(C <= '9' ? C - '0' : C - 'a' + 10);
      ++End;
    }
    if (M.compare(End, 2, ": ") == 0) return {Offset, M.substr(End + 2)};
  }
  return {Fallback, M};
}

uint8_t Sum8(const uint8_t *P, size_t N) {
  uint8_t S = 0;
  for (size_t I = 0; I < N; ++I) S = uint8_t(S + P[I]);
  return S;
}

uint16_t Sum16(const uint8_t *P, size_t Bytes) {
  uint16_t S = 0;
  for (size_t I = 0; I + 1 < Bytes; I += 2) S = uint16_t(S + (P[I] | P[I + 1] << 8));
  return S;
}

Guid GuidAt(const std::vector<uint8_t> &B, uint64_t At) {
  Guid G;
  std::copy(B.begin() + At, B.begin() + At + 16, G.Bytes.begin());
  return G;
}

bool FileHasSections(uint8_t Type) {
  return Type != FV_FILETYPE_RAW && Type != FV_FILETYPE_FFS_PAD;
}

std::string Utf8FromUcs2(const std::vector<uint8_t> &B, uint64_t At, uint64_t Size,
                         bool &Terminated) {
  std::string Out;
  Terminated = false;
  for (uint64_t I = 0; I + 1 < Size; I += 2) {
    uint16_t C = uint16_t(B[At + I] | B[At + I + 1] << 8);
    if (C == 0) {
      Terminated = true;
      break;
    }
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | C >> 6);
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xE0 | C >> 12);
      Out += char(0x80 | (C >> 6 & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

void WalkSections(WalkState &W, int Space, uint64_t Start, uint64_t End, unsigned Depth,
                  std::vector<SectionNode> &Out, std::vector<Problem> &OwnerProblems);

// Opens the contents of an encapsulation section: sections again, in the
// same bytes or in decoded ones.
void OpenSection(WalkState &W, SectionNode &S, unsigned Depth) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(S.Space);
  uint64_t SectionEnd = S.Offset + S.Size;
  auto TooDeep = [&] {
    if (Depth < MAX_NESTING) return false;
    S.NotOpened = fmt::format("nested more than {} levels deep", MAX_NESTING);
    return true;
  };
  switch (S.Type) {
    case EFI_SECTION_COMPRESSION: {
      uint64_t Fields = S.Offset + S.HeaderSize;
      if (S.Size < S.HeaderSize + 5) {
        S.Problems.push_back(
            {S.Offset, fmt::format("compression section Size: 0x{:X} leaves no room for its "
                                   "UncompressedLength and CompressionType",
                                   S.Size)});
        return;
      }
      S.Compression = true;
      S.UncompressedLength = ByteView(B, "").U32(Fields, "UncompressedLength");
      S.CompressionType = B[Fields + 4];
      S.DataOffset = Fields + 5;
      S.DataSize = SectionEnd - S.DataOffset;
      if (S.CompressionType == COMPRESSION_NONE) {
        if (S.UncompressedLength != S.DataSize) {
          S.Problems.push_back(
              {Fields,
               fmt::format("compression section UncompressedLength: 0x{:X}, but the section "
                           "holds 0x{:X} bytes uncompressed",
                           S.UncompressedLength, S.DataSize)});
        }
        if (TooDeep()) return;
        S.Opened = "not compressed";
        WalkSections(W, S.Space, S.DataOffset, SectionEnd, Depth + 1, S.Sections, S.Problems);
      } else if (S.CompressionType == COMPRESSION_STANDARD) {
        S.NotOpened = "standard compression: pulsetrail does not decode it";
      } else {
        S.Problems.push_back(
            {Fields + 4, fmt::format("compression section CompressionType: 0x{:02X} is neither 0 "
                                     "(not compressed) nor 1 (standard)",
                                     S.CompressionType)});
      }
      return;
    }
    case EFI_SECTION_GUID_DEFINED: {
      uint64_t Fields = S.Offset + S.HeaderSize;
      if (S.Size < S.HeaderSize + 20) {
        S.Problems.push_back(
            {S.Offset, fmt::format("GUID-defined section Size: 0x{:X} leaves no room for its GUID, "
                                   "DataOffset and Attributes",
                                   S.Size)});
        return;
      }
      S.Guided = true;
      S.Definition = GuidAt(B, Fields);
      S.GuidDataOffset = uint16_t(B[Fields + 16] | B[Fields + 17] << 8);
      S.GuidAttributes = uint16_t(B[Fields + 18] | B[Fields + 19] << 8);
      if (S.GuidDataOffset < S.HeaderSize + 20 || S.GuidDataOffset > S.Size) {
        S.Problems.push_back(
            {Fields + 16, fmt::format("GUID-defined section DataOffset: 0x{:X} is not between the "
                                      "end of its header (0x{:X}) and its Size (0x{:X})",
                                      S.GuidDataOffset, S.HeaderSize + 20, S.Size)});
        return;
      }
      S.DataOffset = S.Offset + S.GuidDataOffset;
      S.DataSize = SectionEnd - S.DataOffset;
      if (S.Definition == LzmaGuid()) {
        if (TooDeep()) return;
        uint64_t Room = MAX_DECODED_BYTES - W.DecodedBytes;
        std::vector<uint8_t> Decoded;
        try {
          Decoded = DecompressLzma(B.data() + S.DataOffset, size_t(S.DataSize),
                                   std::min(Room, MAX_FLASH_IMAGE_SIZE));
        } catch (const Error &E) {
          S.Problems.push_back(
              {S.DataOffset, fmt::format("LZMA-compressed section data: {}", E.what())});
          return;
        }
        W.DecodedBytes += Decoded.size();
        S.Opened = fmt::format("LZMA, 0x{:X} bytes decompressed", Decoded.size());
        std::string Parent = W.Image.SpaceLabel(S.Space);
        W.Image.Decoded.push_back(
            {std::move(Decoded), fmt::format("LZMA data of the section at 0x{:X}{}", S.Offset,
                                             Parent.empty() ? "" : " " + Parent)});
        int Inner = int(W.Image.Decoded.size() - 1);
        WalkSections(W, Inner, 0, W.Image.Decoded[size_t(Inner)].Bytes.size(), Depth + 1,
                     S.Sections, S.Problems);
      } else if ((S.GuidAttributes & GUIDED_PROCESSING_REQUIRED) == 0) {
        if (TooDeep()) return;
        S.Opened = "no processing required";
        WalkSections(W, S.Space, S.DataOffset, SectionEnd, Depth + 1, S.Sections, S.Problems);
      } else {
        S.NotOpened =
            fmt::format("processing required by a GUID-defined kind pulsetrail does not know ({})",
                        GuidText(S.Definition));
      }
      return;
    }
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: {
      if (TooDeep()) return;
      std::string Fault = VolumeHeaderFault(B, S.DataOffset, S.DataOffset + S.DataSize, false);
      if (!Fault.empty()) {
        S.Problems.push_back({S.DataOffset, "firmware-volume image: " + Fault});
        return;
      }
      S.Opened = "firmware volume";
      S.Volumes.push_back(WalkVolume(W, S.Space, S.DataOffset, Depth + 1));
      return;
    }
    case EFI_SECTION_USER_INTERFACE: {
      bool Terminated = false;
      S.UiName = Utf8FromUcs2(B, S.DataOffset, S.DataSize, Terminated);
      if (S.DataSize % 2 != 0 || !Terminated) {
        S.Problems.push_back(
            {S.DataOffset, S.DataSize % 2 != 0
                               ? "user-interface name: an odd number of bytes"
                               : "user-interface name: no terminating NUL character"});
      }
      return;
    }
    case EFI_SECTION_PEI_DEPEX:
    case EFI_SECTION_DXE_DEPEX: {
      DecodedDepex D =
          DecodeDepex(B.data() + S.DataOffset, S.DataSize,
                      S.Type == EFI_SECTION_PEI_DEPEX ? DepexKind::Pei : DepexKind::Dxe);
      if (D.Ok()) {
        S.Depex = DepexText(D);
      } else {
        S.Depex = DepexOpcodesText(D);
        S.Problems.push_back(
            {S.DataOffset + D.Problem->Offset, "dependency expression: " + D.Problem->What});
      }
      return;
    }
    case EFI_SECTION_TE: {
      std::vector<uint8_t> Te(B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize);
      try {
        TeImage T = ReadTe(Te, "");
        XipCheck X;
        X.Kind = "TE";
        X.RunsInPlaceAt = T.HeaderAddress();
        S.Xip = X;
      } catch (const Error &E) {
        Problem P = FromError(E, 0);
        P.Offset += S.DataOffset;
        P.Text = "TE image: " + P.Text;
        S.Problems.push_back(P);
      }
      return;
    }
    case EFI_SECTION_PE32: {
      std::vector<uint8_t> Pe(B.begin() + S.DataOffset, B.begin() + S.DataOffset + S.DataSize);
      try {
        PeImage P = ReadPe(Pe, "");
        XipCheck X;
        X.Kind = "PE32";
        X.RunsInPlaceAt = P.ImageBase;
        S.Xip = X;
      } catch (const Error &E) {
        Problem P = FromError(E, 0);
        P.Offset += S.DataOffset;
        P.Text = "PE32 image: " + P.Text;
        S.Problems.push_back(P);
      }
      return;
    }
    default: return;
  }
}

void WalkSections(WalkState &W, int Space, uint64_t Start, uint64_t End, unsigned Depth,
                  std::vector<SectionNode> &Out, std::vector<Problem> &OwnerProblems) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(Space);
  uint64_t At = Start;
  while (true) {
    At = Start + AlignUp(At - Start, 4);
    if (At >= End) break;
    if (End - At < SECTION_COMMON_HEADER_SIZE) {
      OwnerProblems.push_back(
          {At, fmt::format("section header: needs 4 bytes, 0x{:X} left", End - At)});
      return;
    }
    SectionNode S;
    S.Space = Space;
    S.Offset = At;
    S.Size = uint32_t(B[At] | B[At + 1] << 8 | B[At + 2] << 16);
    S.Type = B[At + 3];
    if (S.Size == 0xFFFFFF) {
      if (End - At < 8) {
        OwnerProblems.push_back(
            {At, "section ExtendedSize: needs 8 bytes of header, the file ends first"});
        return;
      }
      S.Size = Get32(B, size_t(At + 4));
      S.HeaderSize = 8;
    }
    if (S.Size < S.HeaderSize || S.Size > End - At) {
      OwnerProblems.push_back(
          {At, fmt::format("section Size: 0x{:X} is not between 0x{:X} and the 0x{:X} bytes "
                           "left; the sections after it are not read",
                           S.Size, S.HeaderSize, End - At)});
      return;
    }
    S.DataOffset = At + S.HeaderSize;
    S.DataSize = S.Size - S.HeaderSize;
    OpenSection(W, S, Depth);
    At += S.Size;
    Out.push_back(std::move(S));
  }
}

// Where a file header plausibly stands: its check holds, its size fits.
bool PlausibleFile(const std::vector<uint8_t> &B, uint64_t At, uint64_t End) {
  if (End - At < FFS_HEADER_SIZE) return false;
  uint32_t Size = uint32_t(B[At + 20] | B[At + 21] << 8 | B[At + 22] << 16);
  uint8_t Sum = uint8_t(Sum8(B.data() + At, FFS_HEADER_SIZE) - B[At + 17] - B[At + 23]);
  return Sum == 0 && Size >= FFS_HEADER_SIZE && Size <= End - At && B[At + 18] != 0 &&
         B[At + 18] != 0xFF;
}

// Reads one file at At (in Space) of a volume that ends at End. Returns
// false when the header is unusable (the caller resynchronises).
bool ReadFile(WalkState &W, const VolumeNode &V, uint64_t At, uint64_t End, unsigned Depth,
              FileNode &F) {
  const std::vector<uint8_t> &B = W.Image.SpaceBytes(V.Space);
  F.Space = V.Space;
  F.Offset = At;
  F.Name = GuidAt(B, At);
  F.HeaderChecksum = B[At + 16];
  F.FileChecksum = B[At + 17];
  F.Type = B[At + 18];
  F.Attributes = B[At + 19];
  F.Size = uint32_t(B[At + 20] | B[At + 21] << 8 | B[At + 22] << 16);
  F.State = B[At + 23];
  F.StateBits = V.ErasePolarity() ? uint8_t(~F.State) : F.State;
  F.VolumeTop = F.Name == VOLUME_TOP_FILE_GUID;
  if (F.Attributes & FFS_ATTRIB_LARGE_FILE) {
    if (!V.Ffs3) {
      F.Problems.push_back(
          {At + 19,
           "FFS file Attributes: LARGE_FILE is set, but only an FFS3 volume holds large "
           "files"});
      return false;
    }
    if (End - At < FFS_FILE_HEADER2_SIZE) {
      F.Problems.push_back(
          {At,
           "FFS file header: a large file's 32-byte header does not fit before the volume's end"});
      return false;
    }
    uint64_t Extended = 0;
    for (int I = 7; I >= 0; --I) Extended = Extended << 8 | B[At + 24 + I];
    F.Size = Extended;
    F.HeaderSize = FFS_FILE_HEADER2_SIZE;
  }
  uint8_t Sum = uint8_t(Sum8(B.data() + At, F.HeaderSize) - F.FileChecksum - F.State);
  F.HeaderChecksumOk = Sum == 0;
  if (!F.HeaderChecksumOk) {
    F.Problems.push_back(
        {At + 16, fmt::format("FFS file IntegrityCheck.Header: the header sums to 0x{:02X}, "
                              "expected 0",
                              Sum)});
    return false;
  }
  if (F.Size < F.HeaderSize || F.Size > End - At) {
    F.Problems.push_back(
        {At + 20, fmt::format("FFS file Size: 0x{:X} is not between the 0x{:X}-byte header and the "
                              "0x{:X} bytes left in the volume",
                              F.Size, F.HeaderSize, End - At)});
    return false;
  }
  const uint8_t *Data = B.data() + F.DataOffset();
  size_t DataSize = size_t(F.Size - F.HeaderSize);
  if (F.Attributes & FFS_ATTRIB_CHECKSUM) {
    uint8_t DataSum = uint8_t(Sum8(Data, DataSize) + F.FileChecksum);
    F.FileChecksumOk = DataSum == 0;
    if (!F.FileChecksumOk) {
      F.Problems.push_back(
          {At + 17, fmt::format("FFS file IntegrityCheck.File: the data and check sum to 0x{:02X}, "
                                "expected 0",
                                DataSum)});
    }
  } else {
    F.FileChecksumOk = F.FileChecksum == FFS_FIXED_CHECKSUM;
    if (!F.FileChecksumOk) {
      F.Problems.push_back(
          {At + 17, fmt::format("FFS file IntegrityCheck.File: 0x{:02X}, expected 0xAA for a file "
                                "without the CHECKSUM attribute",
                                F.FileChecksum)});
    }
  }
  uint32_t Alignment = FfsAlignmentBytes(F.Attributes);
  uint64_t InVolume = F.DataOffset() - V.Offset;
  if (InVolume % Alignment != 0) {
    F.Problems.push_back(
        {At + 19,
         fmt::format("FFS file data at volume offset 0x{:X}: off the file's DATA_ALIGNMENT "
                     "of {} bytes",
                     InVolume, Alignment)});
  }
  if (F.VolumeTop && At + F.Size != V.Offset + V.Length) {
    F.Problems.push_back(
        {At, fmt::format("volume-top file: ends at 0x{:X}, not at the top of its volume (0x{:X})",
                         At + F.Size, V.Offset + V.Length)});
  }
  if (FileHasSections(F.Type)) {
    WalkSections(W, V.Space, F.DataOffset(), At + F.Size, Depth, F.Sections, F.Problems);
    for (const SectionNode &S : F.Sections) {
      if (S.Type == EFI_SECTION_USER_INTERFACE && F.UiName.empty()) F.UiName = S.UiName;
    }
  }
  return true;
}
}  // namespace

uint32_t TeSectionAlignment(const std::vector<uint32_t> &SectionRvas, uint32_t FileDataAlignment) {
  uint32_t Alignment = 0x1000;
  for (uint32_t Rva : SectionRvas) {
    while (Alignment > 1 && Rva % Alignment != 0) Alignment >>= 1;
  }
  if (FileDataAlignment > 1) Alignment = std::min(Alignment, FileDataAlignment);
  return Alignment;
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
  ByteView View(B, "");
  V.Length = View.U64(Offset + 32, "volume FvLength");
  V.Attributes = View.U32(Offset + 44, "volume Attributes");
  V.HeaderLength = View.U16(Offset + 48, "volume HeaderLength");
  V.Checksum = View.U16(Offset + 50, "volume Checksum");
  V.ExtHeaderOffset = View.U16(Offset + 52, "volume ExtHeaderOffset");
  V.Revision = B[Offset + 55];
  uint16_t Sum = Sum16(B.data() + Offset, V.HeaderLength);
  V.ChecksumOk = Sum == 0;
  if (!V.ChecksumOk) {
    V.Problems.push_back(
        {Offset + 50, fmt::format("volume Checksum: the header's 16-bit words sum to 0x{:04X}, "
                                  "expected 0",
                                  Sum)});
  }
  if (V.Revision != 2)
    V.Problems.push_back({Offset + 55, fmt::format("volume Revision: {}, expected 2", V.Revision)});
  for (uint64_t At = Offset + 56;; At += 8) {
    if (At + 8 > Offset + V.HeaderLength) {
      V.Problems.push_back({At, "volume block map: no {0, 0} entry before the end of the header"});
      break;
    }
    FvBlock Block{Get32(B, size_t(At)), Get32(B, size_t(At + 4))};
    if (Block.NumBlocks == 0 && Block.Length == 0) break;
    V.BlockMap.push_back(Block);
  }
  uint64_t Start = V.HeaderLength;
  if (V.ExtHeaderOffset != 0) {
    uint64_t Ext = Offset + V.ExtHeaderOffset;
    if (V.ExtHeaderOffset < V.HeaderLength || V.ExtHeaderOffset + uint64_t(20) > V.Length) {
      V.Problems.push_back(
          {Offset + 52,
           fmt::format("volume ExtHeaderOffset: 0x{:X} is not between the header's end "
                       "and the volume's end",
                       V.ExtHeaderOffset)});
    } else {
      uint32_t ExtSize = Get32(B, size_t(Ext + 16));
      if (ExtSize < 20 || V.ExtHeaderOffset + uint64_t(ExtSize) > V.Length) {
        V.Problems.push_back(
            {Ext + 16,
             fmt::format("extended volume header ExtHeaderSize: 0x{:X} is out of range", ExtSize)});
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
  uint64_t End = Offset + V.Length;
  uint8_t Erased = V.ErasedByte();
  uint64_t At = Offset + V.FilesOffset;
  uint64_t LastEnd = At;
  bool Resyncing = false;
  while (At + FFS_HEADER_SIZE <= End) {
    bool Free = std::all_of(B.begin() + At, B.begin() + At + FFS_HEADER_SIZE,
                            [&](uint8_t C) { return C == Erased; });
    if (Free) {
      auto Used =
          std::find_if(B.begin() + At, B.begin() + End, [&](uint8_t C) { return C != Erased; });
      if (Used == B.begin() + End) break;
      uint64_t UsedAt = uint64_t(Used - B.begin());
      if (!Resyncing) {
        V.Problems.push_back(
            {UsedAt,
             fmt::format("volume free space: byte 0x{:02X} is not the erase value 0x{:02X}; "
                         "data after the free space",
                         *Used, Erased)});
      }
      Resyncing = true;
      // Past the erased header, so the walk always moves on.
      At = Offset + (UsedAt - Offset) / 8 * 8;
      continue;
    }
    if (Resyncing && !PlausibleFile(B, At, End)) {
      At += 8;
      continue;
    }
    FileNode F;
    if (!ReadFile(W, V, At, End, Depth, F)) {
      if (!Resyncing) {
        for (Problem &P : F.Problems) {
          P.Text += "; the walk goes on at the next valid file header";
          V.Problems.push_back(P);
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
