#include "tools/image/ffs.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/image/bytes.h"

namespace pulsetrail {

namespace {
// Indexed by the 3-bit alignment field. The ascending order matters: FfsAlignmentAttribute takes
// the first entry that is large enough.
constexpr uint32_t ALIGNMENTS[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

// The header sum with IntegrityCheck.File (byte 17) and State (byte 23)
// counted as zero, as the header check is defined.
uint8_t HeaderSum(const uint8_t *H) { return uint8_t(Sum8(H, FFS_HEADER_SIZE) - H[17] - H[23]); }
}  // namespace

uint32_t FfsAlignmentBytes(uint8_t Attributes) {
  // The mask keeps bits 5:3, so the index stays within 0..7: attributes 0x48 give index 1, which
  // is 16 bytes.
  return ALIGNMENTS[(Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3];
}

std::string FfsAttributesText(uint8_t A) {
  std::string Out = fmt::format("data alignment {}", FfsAlignmentBytes(A));
  if (A & FFS_ATTRIB_LARGE_FILE) Out += ", large file";
  if (A & FFS_ATTRIB_CHECKSUM) Out += ", checksum";
  if (A & FFS_ATTRIB_FIXED) Out += ", fixed";
  if (A & FFS_ATTRIB_DATA_ALIGNMENT_2) Out += ", data alignment 2";
  return Out;
}

std::string FfsStateText(uint8_t Bits) {
  static const char *const NAMES[] = {"header construction", "header valid", "data valid",
                                      "marked for update",   "deleted",      "header invalid"};
  std::string Out;
  // Bits 6 and 7 have no name and are passed over, so 0xC0 alone reads as "none".
  for (int I = 0; I < 6; ++I) {
    if (Bits & (1 << I)) Out += (Out.empty() ? "" : ", ") + std::string(NAMES[I]);
  }
  return Out.empty() ? "none" : Out;
}

uint8_t FfsAlignmentAttribute(uint32_t Bytes) {
  for (uint8_t I = 0; I < 8; ++I) {
    // The value comes back already shifted into bits 5:3, ready to be ORed into the attributes: 20
    // bytes selects 128 at index 2 and returns 0x10.
    if (ALIGNMENTS[I] >= Bytes) return uint8_t(I << 3);
  }
  throw Error(fmt::format(
      "a file data alignment of {} bytes is above the 64 KiB an FFS file can state", Bytes));
}

std::vector<uint8_t> BuildFfsFile(const Guid &Name, uint8_t Type, uint32_t DataAlignment,
                                  const std::vector<FfsSectionInput> &Sections,
                                  bool ErasePolarity) {
  std::vector<uint8_t> Data;
  auto AddSection = [&](uint8_t SectionType, const std::vector<uint8_t> &Contents) {
    // The zero fill goes in front of a section and is not counted in any Size. Nothing is added
    // after the last section, so the file ends with its contents.
    Data.resize(AlignUp(Data.size(), 4), 0);
    uint64_t Size = SECTION_COMMON_HEADER_SIZE + Contents.size();
    if (Size > 0xFFFFFF)
      throw Error(fmt::format("a section of {} bytes does not fit a 24-bit size", Size));
    size_t At = Data.size();
    Data.resize(At + SECTION_COMMON_HEADER_SIZE);
    Put24(Data, At, uint32_t(Size));
    Data[At + 3] = SectionType;
    Data.insert(Data.end(), Contents.begin(), Contents.end());
  };
  for (const FfsSectionInput &S : Sections) {
    if (S.Alignment != 0) {
      // Section headers are 4 bytes long and start on multiples of 4, so contents can only start
      // on multiples of 4 as well.
      if (S.Alignment % 4 != 0 || S.AlignmentRemainder % 4 != 0) {
        throw Error(fmt::format(
            "section contents cannot sit {} bytes past a multiple of {}: sections are on 4-byte "
            "boundaries",
            S.AlignmentRemainder, S.Alignment));
      }
      // This must match the rounding AddSection does, because the padding is worked out from where
      // the next header would land.
      uint64_t Start = AlignUp(Data.size(), 4);
      // With Start 0, Alignment 16 and remainder 0, contents would begin at 4, so Pad is 12: a RAW
      // header and 8 zero bytes. The real header then sits at 12 and its contents at 16. Start 12
      // would need no padding.
      uint64_t Want = S.AlignmentRemainder % S.Alignment;
      // A RAW section of Pad bytes (header included) moves the contents to
      // the wanted place; it is at least a bare 4-byte header.
      uint64_t Pad =
          (Want + S.Alignment - (Start + SECTION_COMMON_HEADER_SIZE) % S.Alignment) % S.Alignment;
      if (Pad != 0) {
        while (Pad < SECTION_COMMON_HEADER_SIZE) Pad += S.Alignment;
        // Pad is a multiple of 4 here, so the section added next gets no further fill that would
        // shift its contents.
        AddSection(EFI_SECTION_RAW, std::vector<uint8_t>(Pad - SECTION_COMMON_HEADER_SIZE, 0));
      }
    }
    AddSection(S.Type, S.Data);
  }
  uint64_t Size = FFS_HEADER_SIZE + Data.size();
  if (Size > 0xFFFFFF)
    throw Error(fmt::format("a file of {} bytes does not fit a 24-bit size", Size));

  std::vector<uint8_t> Out(FFS_HEADER_SIZE, 0);
  for (int I = 0; I < 16; ++I) Out[I] = Name.Bytes[I];
  Out[18] = Type;
  Out[19] = uint8_t(FFS_ATTRIB_CHECKSUM | FfsAlignmentAttribute(DataAlignment));
  Put24(Out, 20, uint32_t(Size));
  // Type, attributes and size must be in place before this sum, while byte 16 must still be zero.
  // Bytes 17 and 23 may follow later because HeaderSum leaves them out. A sum of 0x3A stores 0xC6.
  Out[16] = uint8_t(0x100 - HeaderSum(Out.data()));
  // This covers only the bytes after the header, including the fill between sections.
  Out[17] = uint8_t(0x100 - Sum8(Data.data(), Data.size()));
  uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  // The three bits make 0x07, which is stored as 0xF8 for erase polarity 1.
  Out[23] = ErasePolarity ? uint8_t(~State) : State;
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

std::vector<uint8_t> BuildPadFile(uint32_t Size, bool ErasePolarity) {
  if (Size < FFS_HEADER_SIZE || Size > 0xFFFFFF) {
    throw Error(fmt::format("a pad file of {} bytes: needs 24 bytes to 16 MiB", Size));
  }
  std::vector<uint8_t> Pad(Size, ErasePolarity ? 0xFF : 0x00);
  // The erased fill also covered the header, so it is cleared first; otherwise polarity 1 would
  // leave 0xFF in the name and attributes.
  std::fill(Pad.begin(), Pad.begin() + FFS_HEADER_SIZE, 0);
  Pad[18] = FV_FILETYPE_FFS_PAD;
  Put24(Pad, 20, Size);
  Pad[16] = uint8_t(0x100 - HeaderSum(Pad.data()));
  // The attributes stay 0, without CHECKSUM, and ReadFfsFile then accepts only this fixed value.
  Pad[17] = FFS_FIXED_CHECKSUM;
  uint8_t State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  Pad[23] = ErasePolarity ? uint8_t(~State) : State;
  return Pad;
}

const char *FfsStateProblem(uint8_t StateBits) {
  // The highest bit set is the file's state; a later state does not clear
  // the earlier bits.
  if (StateBits & EFI_FILE_HEADER_INVALID) return "its header is marked invalid";
  // The valid bits stay set on a deleted file, so this test must come before them: 0x17 is
  // reported as deleted. MARKED_FOR_UPDATE alone is no problem.
  if (StateBits & EFI_FILE_DELETED) return "it is marked deleted";
  if (!(StateBits & EFI_FILE_HEADER_VALID))
    return "it is not yet valid: its header was never marked valid";
  if (!(StateBits & EFI_FILE_DATA_VALID))
    return "it is not yet valid: its data was never marked valid";
  return "";
}

bool LooksLikeFfs(const std::vector<uint8_t> &Bytes) {
  // HeaderSum reads 24 bytes without a check of its own.
  if (Bytes.size() < FFS_HEADER_SIZE) return false;
  uint32_t Size = uint32_t(Bytes[20]) | uint32_t(Bytes[21]) << 8 | uint32_t(Bytes[22]) << 16;
  // Either check alone is enough to call it a file, so that a file damaged
  // in one of them is still read as one and its fault reported.
  return HeaderSum(Bytes.data()) == 0 || Size == Bytes.size();
}

// Each char becomes one 16-bit unit with a zero high byte, so "Hi" gives 48 00 69 00 00 00.
std::vector<uint8_t> Ucs2Name(const std::string &Name) {
  std::vector<uint8_t> Out;
  for (char C : Name) {
    Out.push_back(uint8_t(C));
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

ContentsText DecodeUiName(const uint8_t *Data, size_t Size) {
  ContentsText Out;
  auto At16 = [&](size_t At) { return uint32_t(Data[At] | Data[At + 1] << 8); };
  for (size_t At = 0; At + 1 < Size; At += 2) {
    uint32_t C = At16(At);
    if (C == 0) {
      if (Size % 2 != 0) {
        Out.Fault =
            fmt::format("user-interface name: {} bytes, expected whole UCS-2 characters", Size);
      }
      return Out;
    }
    // UTF-8 for display. A surrogate pair, which UCS-2 does not have but
    // UTF-16 writers produce, is read as the one character it stands for; a
    // lone surrogate has no UTF-8 form and shows as U+FFFD.
    if (C >= 0xD800 && C <= 0xDFFF) {
      uint32_t Next = At + 3 < Size ? At16(At + 2) : 0;
      if (C <= 0xDBFF && Next >= 0xDC00 && Next <= 0xDFFF) {
        C = 0x10000 + ((C - 0xD800) << 10) + (Next - 0xDC00);
        At += 2;
      } else {
        C = 0xFFFD;
      }
    }
    std::string &T = Out.Text;
    if (C < 0x80) {
      T += char(C);
    } else if (C < 0x800) {
      T += char(0xC0 | C >> 6);
      T += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      T += char(0xE0 | C >> 12);
      T += char(0x80 | (C >> 6 & 0x3F));
      T += char(0x80 | (C & 0x3F));
    } else {
      T += char(0xF0 | C >> 18);
      T += char(0x80 | (C >> 12 & 0x3F));
      T += char(0x80 | (C >> 6 & 0x3F));
      T += char(0x80 | (C & 0x3F));
    }
  }
  Out.Fault =
      Size % 2 != 0
          ? fmt::format("user-interface name: {} bytes, expected whole UCS-2 characters", Size)
          : "user-interface name: no terminating NUL character";
  return Out;
}

// An unlisted type is shown as its number, so 0x0A gives "0x0A" instead of an error.
std::string FileTypeName(uint8_t Type) {
  switch (Type) {
    case FV_FILETYPE_RAW: return "RAW";
    case FV_FILETYPE_FREEFORM: return "FREEFORM";
    case FV_FILETYPE_SECURITY_CORE: return "SECURITY_CORE";
    case FV_FILETYPE_PEI_CORE: return "PEI_CORE";
    case FV_FILETYPE_DXE_CORE: return "DXE_CORE";
    case FV_FILETYPE_PEIM: return "PEIM";
    case FV_FILETYPE_DRIVER: return "DRIVER";
    case FV_FILETYPE_COMBINED_PEIM_DRIVER: return "COMBINED_PEIM_DRIVER";
    case FV_FILETYPE_APPLICATION: return "APPLICATION";
    case FV_FILETYPE_FIRMWARE_VOLUME_IMAGE: return "FIRMWARE_VOLUME_IMAGE";
    case FV_FILETYPE_FFS_PAD: return "FFS_PAD";
    default: return fmt::format("0x{:02X}", Type);
  }
}

}  // namespace pulsetrail
