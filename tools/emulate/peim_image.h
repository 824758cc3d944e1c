// The image of a PEIM found in a volume, as the emulator runs it: a TE image
// in place in flash, or a PE32 image loaded into RAM at an address the
// dispatcher picks and relocated there, each with the symbols of its map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/emulate/dispatcher.h"
#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// The TE image of F in place: its bytes from Volume (the volume's bytes,
// which lie at F.VolumeBase). Throws Error when the image was not rebased
// to run where it sits.
LoadedImage TeInPlace(const PeimFile &F, const std::vector<uint8_t> &Volume);

// Bytes of memory a PE32 image spans once loaded (SizeOfImage), and the
// alignment its load address needs (its section alignment).
struct Pe32Extent {
  uint32_t Size = 0;
  uint32_t Alignment = 0;
};
Pe32Extent Pe32ExtentOf(const PeimFile &F, const std::vector<uint8_t> &Volume);

// The PE32 image of F loaded at Address: headers and sections at their RVAs,
// base relocations applied. Throws Error on a malformed image or a
// relocation outside it.
LoadedImage Pe32Loaded(const PeimFile &F, const std::vector<uint8_t> &Volume, uint32_t Address);

// The TE image of F copied into RAM and rebased there, as a core loads an
// image that cannot run where it lies (one in a decoded volume): its header
// at the first address from From where the image base keeps a 4 KiB
// alignment. End gets the first address past the image. Throws Error on a
// malformed image.
LoadedImage TeLoaded(const PeimFile &F, const std::vector<uint8_t> &Volume, uint32_t From,
                     uint64_t &End);

// The map of a module beside the volume: <folder of Volume>/<ui name>.map,
// the name matched without regard to case. "" when there is none.
std::string MapBeside(const std::string &VolumePath, const PeimFile &F);
// Reads it into Image.Symbols and Image.MapPath (nothing when Path is "").
void AttachMap(LoadedImage &Image, const std::string &Path);
// The debug file that belongs to a map: same folder and base name, ".debug"
// ("firmware/pulsetrail.map" -> "firmware/pulsetrail.debug"), or for a map
// installed in PREFIX/share/pulsetrail the one in PREFIX/lib/pulsetrail;
// "" when Path is "" or no such file is there.
std::string DebugBeside(const std::string &MapPath);

}  // namespace pulsetrail::emu
