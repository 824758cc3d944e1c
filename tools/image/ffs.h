// Firmware files of the PI firmware file system: the 24-byte header with
// its two integrity checks, and the sections inside (4-byte aligned).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/known_guids.h"

namespace pulsetrail {

constexpr uint32_t FFS_HEADER_SIZE = 24;
// The header of a large file (FFS3): the 24 bytes and a 64-bit ExtendedSize.
constexpr uint32_t FFS_FILE_HEADER2_SIZE = 32;
constexpr uint32_t SECTION_COMMON_HEADER_SIZE = 4;

// File types.
constexpr uint8_t FV_FILETYPE_RAW = 0x01;
constexpr uint8_t FV_FILETYPE_FREEFORM = 0x02;
constexpr uint8_t FV_FILETYPE_SECURITY_CORE = 0x03;
constexpr uint8_t FV_FILETYPE_PEI_CORE = 0x04;
constexpr uint8_t FV_FILETYPE_DXE_CORE = 0x05;
constexpr uint8_t FV_FILETYPE_PEIM = 0x06;
constexpr uint8_t FV_FILETYPE_DRIVER = 0x07;
constexpr uint8_t FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
constexpr uint8_t FV_FILETYPE_APPLICATION = 0x09;
constexpr uint8_t FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr uint8_t FV_FILETYPE_FFS_PAD = 0xF0;

// File attributes.
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
constexpr uint8_t FFS_ATTRIB_FIXED = 0x04;
constexpr uint8_t FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
constexpr uint8_t FFS_ATTRIB_CHECKSUM = 0x40;

// File state bits, as written with erase polarity 0; a volume with erase
// polarity 1 stores them inverted.
constexpr uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t EFI_FILE_HEADER_VALID = 0x02;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;
constexpr uint8_t EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t EFI_FILE_DELETED = 0x10;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;

// Section types.
constexpr uint8_t EFI_SECTION_COMPRESSION = 0x01;
constexpr uint8_t EFI_SECTION_GUID_DEFINED = 0x02;
constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_PIC = 0x11;
constexpr uint8_t EFI_SECTION_TE = 0x12;
constexpr uint8_t EFI_SECTION_DXE_DEPEX = 0x13;
constexpr uint8_t EFI_SECTION_VERSION = 0x14;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_COMPATIBILITY16 = 0x16;
constexpr uint8_t EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr uint8_t EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
constexpr uint8_t EFI_SECTION_RAW = 0x19;
constexpr uint8_t EFI_SECTION_PEI_DEPEX = 0x1B;

// Compression types of a compression section; attributes of a GUID-defined
// section.
constexpr uint8_t COMPRESSION_NONE = 0;
constexpr uint8_t COMPRESSION_STANDARD = 1;
constexpr uint16_t GUIDED_PROCESSING_REQUIRED = 0x01;
constexpr uint16_t GUIDED_AUTH_STATUS_VALID = 0x02;

// Dependency-expression opcodes.
constexpr uint8_t DEPEX_BEFORE = 0x00;
constexpr uint8_t DEPEX_AFTER = 0x01;
constexpr uint8_t DEPEX_PUSH = 0x02;
constexpr uint8_t DEPEX_AND = 0x03;
constexpr uint8_t DEPEX_OR = 0x04;
constexpr uint8_t DEPEX_NOT = 0x05;
constexpr uint8_t DEPEX_TRUE = 0x06;
constexpr uint8_t DEPEX_FALSE = 0x07;
constexpr uint8_t DEPEX_END = 0x08;
constexpr uint8_t DEPEX_SOR = 0x09;

// Byte alignment a DATA_ALIGNMENT field value (0..7) stands for.
uint32_t FfsAlignmentBytes(uint8_t Attributes);
// The attributes in words: "data alignment 16, checksum", ...
std::string FfsAttributesText(uint8_t Attributes);
// The state bits as they stand (already read for the volume's erase
// polarity) in words: "header construction, header valid, data valid", or
// "none".
std::string FfsStateText(uint8_t StateBits);
// The smallest DATA_ALIGNMENT field value whose alignment is at least Bytes;
// throws Error above 64 KiB.
uint8_t FfsAlignmentAttribute(uint32_t Bytes);

// One section to write into a file.
struct FfsSectionInput {
  uint8_t Type;
  std::vector<uint8_t> Data;
  // The contents must start this many bytes past a multiple of Alignment,
  // counted from the start of the file data (after the 24-byte header).
  // A RAW section is put in front as padding when needed. 0: no demand.
  uint32_t Alignment = 0;
  uint32_t AlignmentRemainder = 0;
};

// Builds a complete file: header checksum, data checksum (CHECKSUM attribute
// set), DATA_ALIGNMENT from DataAlignment (bytes), state HEADER_CONSTRUCTION
// | HEADER_VALID | DATA_VALID stored for ErasePolarity.
std::vector<uint8_t> BuildFfsFile(const Guid &Name, uint8_t Type, uint32_t DataAlignment,
                                  const std::vector<FfsSectionInput> &Sections, bool ErasePolarity);

// A pad file of Size bytes (at least its 24-byte header, at most 24 bits)
// for a volume of the given erase polarity: no sections, erased data.
std::vector<uint8_t> BuildPadFile(uint32_t Size, bool ErasePolarity);

// Why a file in this state must not be used ("deleted", "not yet valid:
// its data was never marked valid", ...), or "" when its header and data
// are valid and it is neither deleted nor marked invalid. StateBits as
// meant, not as stored.
const char *FfsStateProblem(uint8_t StateBits);

// Whether Bytes look like a lone FFS file: a header whose check holds, or
// whose size is that of the whole input.
bool LooksLikeFfs(const std::vector<uint8_t> &Bytes);

// Section contents helpers.
std::vector<uint8_t> Ucs2Name(const std::string &Name);  // NUL-terminated UCS-2

// What a section's contents say as text, and the first fault found in them
// ("" when none) at FaultAt, counted from the start of the contents.
struct ContentsText {
  std::string Text;
  std::string Fault;
  uint64_t FaultAt = 0;
};
// A USER_INTERFACE name as UTF-8 (a surrogate pair read as the character it
// stands for, a lone surrogate as U+FFFD), as far as it reads.
ContentsText DecodeUiName(const uint8_t *Data, size_t Size);

std::string FileTypeName(uint8_t Type);
// The section type's name ("PE32", "GUID_DEFINED", ...), or "0x.." for one
// the formats do not define.
std::string SectionTypeName(uint8_t Type);

}  // namespace pulsetrail
