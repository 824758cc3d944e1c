// Where a dispatching run puts what it runs: the volume or flash image at
// its address, the PEIMs found in its volumes, a load area for PE32 images
// below the flash, and the whole of it as one image the machine maps, with
// every module's sections under its own name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/dispatcher.h"
#include "tools/emulate/loaded_image.h"

namespace pulsetrail::emu {

// RAM below the flash that PE32 images are loaded into: 1 MiB, each image at
// its section alignment.
constexpr uint32_t PE32_LOAD_AREA_SIZE = 0x100000;

struct FlashModule {
  PeimFile File;
  LoadedImage Image;    // its own view: entry, sections, symbols
  std::string MapPath;  // "" when no map was found beside the input
  std::string Problem;  // why it cannot run (a TE not rebased for its place)
};

struct FlashLayout {
  std::string Path;
  uint32_t Base = 0;                 // of the input's first byte
  bool LoneVolume = false;           // the input is one volume, not a flash image
  std::vector<uint32_t> Volumes;     // base addresses
  std::vector<FlashModule> Modules;  // in volume and file order
  // Damage in a volume's header or file list, one line each naming the
  // volume and offset; the PEIMs found beside it are still laid out.
  std::vector<std::string> Damage;
  uint32_t LoadArea = 0;  // PE32 load area base (empty when no PE32)
  LoadedImage Mapped;     // load area + flash, as one mapping
};

// Reads Path: a firmware volume (placed where its TE images were rebased to
// run in place) or a flash image (ending at 4 GiB), as the image library's
// flash walk places them, or at FlashBase. Maps are
// looked for beside Path by each module's user-interface name. Throws Error
// naming the file, offset and field when the input holds no trace of a
// volume or cannot be placed; damage in a volume it holds, or a volume
// header the walk refused, goes to Damage.
FlashLayout LayOutFlash(const std::string &Path, std::optional<uint64_t> FlashBase = std::nullopt);
FlashLayout LayOutFlash(const std::vector<uint8_t> &Bytes, const std::string &Path,
                        std::optional<uint64_t> FlashBase = std::nullopt);

// "hello+0x1A (section .text)" or the address when no module holds it.
std::string SymbolAt(const FlashLayout &Layout, uint32_t Address);
// The module whose image holds Address, or nullptr.
const FlashModule *ModuleAt(const FlashLayout &Layout, uint32_t Address);

}  // namespace pulsetrail::emu
