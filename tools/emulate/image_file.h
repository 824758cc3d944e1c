// Finding and loading the image the emulator runs: a TE image, an FFS file
// or a firmware volume from `pulsetrail pack`, with the link map beside it.
#pragma once

#include <string>

#include "tools/emulate/loaded_image.h"
#include "tools/image/flash.h"

namespace pulsetrail::emu {

// Loads Path with the image tools' loader; throws Error naming the file,
// the offset and the field when it is malformed.
LoadedImage LoadImageFile(const std::string &Path);

// The TE image of a file of a flash image or volume (name GUID or UI name;
// pulsetrail's own when File is ""), as it sits there: LoadAddress is where
// it sits, PackedAddress where it was rebased to run in place; they differ
// for a file put where it was not built for. Symbols from MapPath, else the
// map beside the image when there is one.
// Path is the image's; FileLabel, when given, receives the file's
// description ("image: file GUID (name) at offset 0x..") for messages.
LoadedImage LoadImageFromFlash(const FlashImage &Flash, const std::string &File,
                               const std::string &MapPath, std::string *FileLabel = nullptr);

// Moves the image so that its TE header lies at HeaderAddress, applying its
// base relocations, as a loader that does not run it in place would. Throws
// Error when the address breaks the sections' alignment.
void RelocateImage(LoadedImage &Image, uint32_t HeaderAddress);

// The build's image, found from the running program: the firmware folder of
// the build tree the program belongs to (a volume preferred, then an FFS
// file, then a TE image). Throws Error saying where it looked.
std::string DefaultImagePath();

}  // namespace pulsetrail::emu
