// A whole flash image (or a lone volume) read as the board sees it: regions
// of the flash descriptor, the volumes found on 8-byte steps with the gaps
// between them, and inside each volume its files and their sections, nested
// volumes and decoded sections opened. Damage is recorded where it is found
// and the walk goes on where it can resynchronise; nothing here throws for
// damaged content.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/image/descriptor.h"
#include "tools/image/fv.h"
#include "tools/common/guid.h"
#include "tools/image/known_guids.h"

namespace pulsetrail {

// Largest image read: the biggest SPI flash parts boards carry.
constexpr uint64_t MAX_FLASH_IMAGE_SIZE = 64ull << 20;
// The budget of one walk, against input built to exhaust: how deep content
// nests, the bytes all decoders of one image may produce, the volumes, files
// and sections recorded, and the problems recorded. Each limit, when
// reached, is named in a problem; what was read up to there is kept.
constexpr unsigned MAX_NESTING = 8;
constexpr uint64_t MAX_DECODED_BYTES = 256ull << 20;
constexpr uint64_t MAX_WALK_NODES = 100000;
constexpr uint64_t MAX_WALK_PROBLEMS = 10000;
// The file that must end at the top of its volume: it holds the reset vector.
extern const Guid VOLUME_TOP_FILE_GUID;

// A fault at Offset of the bytes a node lives in: "field: what is wrong".
struct Problem {
  uint64_t Offset = 0;
  std::string Text;   // the whole message, as the damage list says it
  std::string Field;  // the header field or part it is about ("FFS file Size"), or ""
};
// A problem about one field, its message "Field: What".
inline Problem FieldProblem(uint64_t Offset, std::string Field, const std::string &What) {
  std::string Text = Field + ": " + What;
  return {Offset, std::move(Text), std::move(Field)};
}

// A problem as a damage list reports it: the file or volume its offset
// counts in (as the user named it), the decoded data it lies in ("" for
// the bytes themselves), where, the field or part it is about ("" when
// none) and the whole message. The text reports print Line(); the JSON
// reports each member.
struct DamageRecord {
  std::string Path;
  std::string In;
  uint64_t Offset = 0;
  std::string Field;
  std::string Text;
  std::string Line() const;  // "<Path>: offset 0x..[ <In>]: <Text>"
};

// Bytes that are not the image itself: the output of a decoder.
struct DecodedSpace {
  std::vector<uint8_t> Bytes;
  std::string Label;  // "LZMA data of the section at 0x..."
};
// Space index of the image itself; others index FlashImage::Decoded.
constexpr int IMAGE_SPACE = -1;

// The run-in-place check of a TE or PE32 section.
struct XipCheck {
  std::string Kind;            // "TE" or "PE32"
  uint64_t RunsInPlaceAt = 0;  // where its header must sit to run unrelocated
  bool InFlash = false;        // false: decoded, loaded before it runs
  uint64_t SitsAt = 0;         // where its header sits (InFlash only)
  uint32_t Alignment = 0;      // the section alignment its base must keep
  bool Checked = false;        // a phase that runs it in place (PEI)
  std::string NotChecked;      // why not, when not
  bool Ok = true;
};

struct VolumeNode;
struct FlashImage;

// One section. Kept compact, since an image may hold up to the node limit
// of them: the fields every section has first, the rarer ones (a TE or
// PE32 image's check) behind a pointer.
struct SectionNode {
  uint64_t Offset = 0;      // of the header, in Space
  uint64_t DataOffset = 0;  // in Space
  uint64_t DataSize = 0;
  int Space = IMAGE_SPACE;
  uint32_t Size = 0;                // with the header
  uint32_t HeaderSize = 4;          // 4, or 8 with the extended size
  uint32_t UncompressedLength = 0;  // compression sections
  uint8_t Type = 0;
  bool Compression = false;
  uint8_t CompressionType = 0;
  bool Guided = false;  // GUID-defined sections: the three fields below
  uint16_t GuidDataOffset = 0;
  uint16_t GuidAttributes = 0;
  Guid Definition;
  std::string UiName;
  std::string Depex;
  std::string Opened;                 // how the contents were opened, "" when not
  std::string NotOpened;              // why contents that could hold more were not opened
  std::vector<SectionNode> Sections;  // encapsulated
  std::vector<VolumeNode> Volumes;    // firmware-volume image
  std::shared_ptr<XipCheck> Xip;      // TE and PE32 sections (copies of the node share it)
  std::vector<Problem> Problems;
};

struct FileNode {
  int Space = IMAGE_SPACE;
  uint64_t Offset = 0;  // of the header, in Space
  Guid Name;
  uint8_t HeaderChecksum = 0;
  uint8_t FileChecksum = 0;
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t State = 0;      // as stored
  uint8_t StateBits = 0;  // as meant
  uint32_t HeaderSize = 24;
  uint64_t Size = 0;  // with the header
  bool HeaderChecksumOk = false;
  bool FileChecksumOk = false;
  bool VolumeTop = false;
  std::string UiName;
  std::vector<SectionNode> Sections;
  std::vector<Problem> Problems;
  // A valid file: header and data valid, not deleted, header not invalid.
  bool Valid() const;
  // "file <GUID> (<UI name>) at offset 0x...", for messages; the name as
  // UiNameInLine shows it.
  std::string Label() const;
  uint64_t DataOffset() const { return Offset + HeaderSize; }
  // The first problem in the file or its sections ("" when none), as a line
  // of AllProblems.
  std::string FirstProblem(const FlashImage &Image) const;
};

// A UI name as one line of a message shows it: as it is when every byte is
// printable or part of a UTF-8 character, quoted with its control bytes
// escaped otherwise, so that a name cannot break or forge a line.
std::string UiNameInLine(const std::string &Name);

struct VolumeNode {
  int Space = IMAGE_SPACE;
  uint64_t Offset = 0;  // in Space
  uint64_t Length = 0;
  Guid FileSystem;
  bool KnownFileSystem = false;  // FFS2 or FFS3
  bool Ffs3 = false;
  uint32_t Attributes = 0;
  uint16_t HeaderLength = 0;
  uint16_t Checksum = 0;
  bool ChecksumOk = false;
  uint16_t ExtHeaderOffset = 0;
  uint8_t Revision = 0;
  std::optional<Guid> FvName;  // from the extended header
  std::vector<FvBlock> BlockMap;
  uint64_t FilesOffset = 0;      // from the volume start
  uint64_t FreeSpaceOffset = 0;  // first byte after the last file
  std::string NotOpened;         // why the files were not read
  std::vector<FileNode> Files;
  std::vector<Problem> Problems;
  bool ErasePolarity() const { return (Attributes & EFI_FVB2_ERASE_POLARITY) != 0; }
  uint8_t ErasedByte() const { return ErasePolarity() ? 0xFF : 0x00; }
  // Whether any problem is recorded here or anywhere inside.
  bool Damaged() const;
  // The first problem inside, for a refusal ("" when none).
  std::string FirstProblem(const FlashImage &Image) const;
};

struct FlashRegion {
  bool IsVolume = false;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  size_t Volume = 0;              // index into FlashImage::Volumes when IsVolume
  std::vector<Problem> Problems;  // volume headers found in a gap and refused
};

// A volume header whose FvLength reaches past the end of the bytes searched.
struct TruncatedVolume {
  uint64_t Offset = 0;
  uint64_t Length = 0;     // as stated
  uint64_t Available = 0;  // bytes there are from Offset to the end
};

struct FlashImage {
  std::string Name;
  std::vector<uint8_t> Bytes;
  uint64_t Base = 0;        // address of offset 0
  std::string BaseOrigin;   // how Base was chosen, for the description
  bool LoneVolume = false;  // the input is exactly one volume
  std::optional<FlashDescriptor> Descriptor;
  std::vector<Problem> DescriptorProblems;
  uint64_t SearchStart = 0, SearchEnd = 0;  // where volumes were searched
  std::vector<FlashRegion> Regions;
  std::vector<TruncatedVolume> Truncated;  // refused volume headers, cut by the end
  std::vector<VolumeNode> Volumes;         // the volumes of the image itself
  std::optional<FileNode> LoneFile;        // the input read as one FFS file (ReadLoneFile)
  std::deque<DecodedSpace> Decoded;        // a deque: references stay valid as it grows

  uint64_t Address(uint64_t Offset) const { return Base + Offset; }
  // "" for the image, else "in the LZMA data of ...".
  std::string SpaceLabel(int Space) const;
  const std::vector<uint8_t> &SpaceBytes(int Space) const;
  // Every problem in the image, in order, each as "offset 0x..: text" with
  // its space named.
  std::vector<std::string> AllProblems() const;
  // The same problems as records, Path the image's name.
  std::vector<DamageRecord> AllDamage() const;
  // The same, but for those in the image's own bytes [Start, End).
  std::vector<std::string> ProblemsOutside(uint64_t Start, uint64_t End) const;
  // Throws the first problem as the error of a strict read ("<name>: offset
  // 0x..: text"); nothing when there is none.
  void RequireIntact() const;
};

// Reads Bytes (Name for messages). The image maps to FlashBase when given;
// else a lone volume maps where its TE images say it runs, and a flash image
// so that its end (the BIOS region's end when there is a descriptor) meets
// the top of the 4 GiB space. Throws Error only for input that cannot be
// read at all: above MAX_FLASH_IMAGE_SIZE, or mapped past 4 GiB. Without
// Decode, LZMA sections are left closed (a check of bytes whose decoded
// content was already read).
FlashImage ReadFlashImage(std::vector<uint8_t> Bytes, const std::string &Name,
                          std::optional<uint64_t> FlashBase = std::nullopt, bool Decode = true);

// For callers that take only intact input, the same walk over Bytes as one
// volume at offset 0 (ReadLoneVolume; its FvLength within Bytes) or as one
// FFS file (ReadLoneFile, its state stored for ErasePolarity; the file in
// LoneFile), then RequireIntact: the first problem found is the error. The
// run-in-place check is ReadFlashImage's and is not made here; Base is
// where offset 0 lies (0 when not given).
FlashImage ReadLoneVolume(std::vector<uint8_t> Bytes, const std::string &Name, uint64_t Base = 0);
// The same, except that damage inside a file for which Tolerated holds stays
// recorded in that file for the caller to judge (FileNode::FirstProblem);
// any other problem is still the error, or, with Damage given, is added to
// it and the walk's result returned. A header that cannot be walked at all
// is the error, or with Damage given its record, the result then holding no
// volume.
FlashImage ReadLoneVolume(std::vector<uint8_t> Bytes, const std::string &Name, uint64_t Base,
                          const std::function<bool(const FileNode &)> &Tolerated,
                          std::vector<DamageRecord> *Damage = nullptr);
FlashImage ReadLoneFile(std::vector<uint8_t> Bytes, const std::string &Name,
                        bool ErasePolarity = true);

// Where the contents of the first top-level section of Type start in the
// FFS file File (read as ReadLoneFile does), counted from the file's start;
// throws Error naming Name when the file does not read or has none.
uint64_t SectionDataOffset(const std::vector<uint8_t> &File, uint8_t Type, const std::string &Name,
                           bool ErasePolarity = true);

// Whether a volume header stands at Offset of Bytes (signature, checksum,
// length from the header within Limit; the checksum unless told not to);
// "" when it does, else why not, as "field: what".
std::string VolumeHeaderFault(const std::vector<uint8_t> &Bytes, uint64_t Offset, uint64_t Limit,
                              bool CheckChecksum = true);

// Whether a file type runs before memory is up, in place from flash.
bool RunsInPlace(uint8_t FileType);

// Visits every file of the volumes, those of nested volumes included (a
// nested volume's files after the file that holds it), with the volume that
// holds each.
void ForEachFile(const std::vector<VolumeNode> &Volumes,
                 const std::function<void(const FileNode &, const VolumeNode &)> &Visit);
// Visits every section of a file, encapsulated ones included (not those of
// nested volumes).
void ForEachSection(const std::vector<SectionNode> &Sections,
                    const std::function<void(const SectionNode &)> &Visit);

}  // namespace pulsetrail
