// Building a firmware volume file by file at the address it will sit at, so
// that each image that runs in place is rebased for exactly where it lands:
// FFS2 or FFS3, either erase polarity, any block size, an optional name in
// the extended header, and the volume-top file ending at the top with a pad
// file filling the space before it. Free space is left erased.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/image/peim_input.h"

namespace pulsetrail {

struct VolumeShape {
  bool Ffs3 = false;
  bool ErasePolarity = true;
  uint32_t BlockSize = 0x1000;
  // The volume's length, a whole number of blocks; 0: as small as the files
  // allow, in whole blocks.
  uint64_t Size = 0;
  uint64_t Address = 0;  // of the volume's first byte
  std::optional<Guid> Name;
};

// The largest volume built (the largest flash image read).
constexpr uint64_t MAX_BUILT_VOLUME_SIZE = 64ull << 20;

class VolumeBuilder {
 public:
  // Throws Error for a shape that cannot make a volume (block size not a
  // power of two from 512, a size that is not a whole number of blocks).
  explicit VolumeBuilder(const VolumeShape &Shape);

  const VolumeShape &Shape() const { return Shape_; }
  // The first byte after the last file.
  uint64_t End() const { return At_; }
  uint64_t Address(uint64_t Offset) const { return Shape_.Address + Offset; }
  // Bytes left for files below the top (and below the volume-top file once
  // placed).
  uint64_t Room() const;

  // Places the file Make builds for the address it is given, at the next
  // 8-byte boundary where the file's data meets DataAlignment (a pad file
  // in front when it has to move). Returns the file's offset; PadBytes, when
  // given, gets the size of the pad put in front. Throws Error naming What
  // when the volume has no room for it.
  // Size, when known before the file is made, is checked against the room
  // first (a module is then not rebased for a place it cannot have).
  uint64_t Add(const std::function<std::vector<uint8_t>(uint64_t FileAddress)> &Make,
               uint32_t DataAlignment, const std::string &What, uint64_t *PadBytes = nullptr,
               uint64_t Size = 0);
  // A file that does not depend on where it lands, aligned as its
  // attributes ask.
  uint64_t AddFile(const std::vector<uint8_t> &File, const std::string &What,
                   uint64_t *PadBytes = nullptr);
  // The volume-top file, ending at the last byte of the volume; the space
  // between the last file and it becomes pad files. Only files placed before
  // it count. Throws Error when it does not fit or the gap cannot hold a pad.
  uint64_t AddTop(const std::vector<uint8_t> &File, const std::string &What);

  // The header (checksum, block map, extended header) written over the
  // files; the volume's bytes.
  std::vector<uint8_t> Finish();

 private:
  uint64_t Limit() const;
  void Place(const std::vector<uint8_t> &File, uint64_t Offset, const std::string &What);
  VolumeShape Shape_;
  std::vector<uint8_t> Bytes_;  // grows as files are placed
  uint64_t HeaderSize_ = 0;     // with the extended header
  uint64_t At_ = 0;
  uint32_t MaxAlignment_ = 16;
  bool Topped_ = false;
};

// The volume-top file from what a user hands in: an FFS file (any type, as
// long as it is named as the volume-top file) put as it is, or the raw code
// of the reset vector wrapped in one: a SECURITY_CORE file of that name
// with one RAW section, the code ending at the file's end. Throws Error
// naming Source.
std::vector<uint8_t> VolumeTopFile(const std::vector<uint8_t> &Bytes, const std::string &Source,
                                   bool ErasePolarity);

// What a user can say about one file of the volume.
struct VolumeFileSettings {
  std::optional<Guid> Name;
  std::optional<std::string> UiName;
  std::optional<std::vector<uint8_t>> Depex;  // byte code of the PEI depex
  std::optional<uint8_t> Type;                // PEIM (default), PEI_CORE; DRIVER for a kept PE32
  bool KeepPe32 = false;                      // a PE32 kept as one, loaded before it runs
  bool Lzma = false;                          // a volume compressed in its file
};

// One input of a volume, read: a module rebased where it lands, or an FFS
// file put as it is.
struct VolumeFileInput {
  std::string Source;
  std::optional<PeimInput> Module;
  std::vector<uint8_t> Fixed;  // the file, state written for polarity 1
  uint32_t FixedAlignment = 1;
  Guid Name;
  uint8_t Type = 0;
};

// Reads an input: a PE32 or TE image (packed as a PEIM, or as Settings
// say), an FFS file holding a TE image (rebased where it lands), a firmware
// volume (nested in a FIRMWARE_VOLUME_IMAGE file named by Settings.Name or
// the volume's own name, LZMA-compressed when asked), or any other FFS file
// (put as it is; settings refused). Throws Error naming Source.
VolumeFileInput ReadVolumeFileInput(const std::vector<uint8_t> &Bytes, const std::string &Source,
                                    const VolumeFileSettings &Settings);

struct PlacedVolumeFile {
  std::string Source;
  Guid Name;
  uint8_t Type = 0;
  std::string UiName;
  std::string Depex;  // as text; "" for none
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t PadBytes = 0;  // the pad file in front of it
  std::optional<uint64_t> TeHeaderAddress, EntryAddress;
};

struct BuiltVolume {
  std::vector<uint8_t> Bytes;
  std::vector<PlacedVolumeFile> Files;  // the volume-top file last, when there is one
  uint64_t FreeBytes = 0;               // erased, or in the pad below the volume-top file
};

// A volume of Files in order and, when given, the volume-top file. Two files
// of one name are refused.
BuiltVolume BuildVolume(const VolumeShape &Shape, const std::vector<VolumeFileInput> &Files,
                        const std::optional<std::vector<uint8_t>> &Top,
                        const std::string &TopSource = "");

}  // namespace pulsetrail
