// Growing a volume nested in an uncompressed firmware-volume section, so
// that an edit finds room in it: the nested volume takes whole blocks more
// at its end (its length and block map, erased bytes), the sections around
// it and the file holding it grow by as much (sizes and checksums), and the
// volume holding that file gives the room: its free space right after the
// file, or the files between the file and a free run big enough, moved up
// by a step that keeps their data alignment. A section or file that
// outgrows its 3-byte size takes the extended size (4 bytes more) or the
// large-file header of FFS3 (8 bytes more), starting that much earlier in
// bytes a RAW section or a pad file right in front gives up, so that the
// volume stays where it is. Nothing outside that volume changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image/flash.h"

namespace pulsetrail::detail {

struct Growth {
  std::vector<uint8_t> Image;  // the image's bytes with the volume grown
  uint64_t GrownBy = 0;        // bytes added to the nested volume
  uint64_t FilesMoved = 0;     // files of the volume holding it moved up
  uint64_t MovedBy = 0;        // how far
};

// Where the nested volume lies: the volume holding it (Parent, a volume of
// the image's own bytes), and the files holding it, outermost first, the
// last a file of Parent. Labels name the volumes in refusals.
struct NestedPlace {
  const VolumeNode *Nested = nullptr;
  const VolumeNode *Parent = nullptr;
  std::vector<const FileNode *> Holders;
  std::string NestedLabel, ParentLabel;
};

// The image's bytes with the nested volume grown by at least Need bytes.
// Throws Error (naming the image, the volumes and why) when it cannot grow:
// no room in Parent, a section around it that pulsetrail does not resize, a
// header that must grow with nothing in front to give the bytes (or a file
// past 16 MiB in an FFS2 volume), a file that would move but runs in place
// where it is, a volume-top file in it.
Growth GrowNestedVolume(const FlashImage &Image, const NestedPlace &Place, uint64_t Need);

}  // namespace pulsetrail::detail
