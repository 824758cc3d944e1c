// Where a dispatching run puts what it runs: the volume or flash image at
// its address, the volume dispatched (the one holding the PEI core, or the
// one chosen), the volumes inside its FV-image files (plain ones where they
// lie, LZMA-compressed ones decoded into RAM below the flash), the PEIMs of
// all of them, a load area for images that do not run in place, the
// FV-info PPIs the core installs for the inner volumes, and the whole of it
// as one image the machine maps, with every module's sections under its own
// name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/dispatcher.h"
#include "tools/emulate/loaded_image.h"
#include "tools/image/flash_edit.h"

namespace pulsetrail::emu {

// RAM below the flash that PE32 images are loaded into: 1 MiB, each image at
// its section alignment.
constexpr uint32_t PE32_LOAD_AREA_SIZE = 0x100000;

struct FlashModule {
  PeimFile File;
  LoadedImage Image;    // its own view: entry, sections, symbols
  std::string MapPath;  // "" when no map was found beside the input
  std::string Problem;  // why it cannot run (a TE not rebased for its place)
  size_t Volume = 0;    // index into FlashLayout::Reached
  bool InRam = false;   // loaded into the load area (a PE32, or a TE of a decoded volume)
};

// A volume the phase can reach: the one dispatched (Reached[0]), or one
// inside an FV-image file of a volume reached before it.
struct ReachedVolume {
  uint32_t Base = 0;
  uint64_t Length = 0;
  Guid Format;                 // its file system
  std::optional<Guid> FvName;  // from its extended header
  size_t TopIndex = 0;         // Reached[0]: its index among the image's volumes
  bool HoldsPeiCore = false;   // Reached[0]: a PEI_CORE file is in it
  // An inner volume: the volume its FV-image file is in, the file, and
  // whether the volume was LZMA-compressed in it (then decoded into RAM).
  std::optional<size_t> Parent;
  PeimFile ImageFile;  // the FV-image file: its name, address and depex
  bool Lzma = false;
  bool InRam = false;   // decoded: a copy in RAM below the load area
  uint32_t FvInfo = 0;  // the FV-info PPI descriptor the core installs for it
  std::string Problem;  // why it cannot be announced ("" when it can)
  // A volume a module announced through the FV-info PPI during the phase:
  // that module, the PPI's form and its authentication status.
  std::string AnnouncedBy;
  bool Info2 = false;
  uint32_t AuthenticationStatus = 0;
  // "volume 0xFFF00000" or "volume 0xFFE00000 of FV image fvlzma (LZMA) in volume 0xFFF00000".
  std::string Label;
};

struct FlashLayout {
  std::string Path;
  uint32_t Base = 0;                   // of the input's first byte
  bool LoneVolume = false;             // the input is one volume, not a flash image
  size_t ImageVolumes = 0;             // the volumes of the input itself
  std::vector<uint32_t> Volumes;       // base addresses of the volumes dispatched from the start
  std::vector<ReachedVolume> Reached;  // the volume dispatched, then the inner ones in file order
  std::vector<FlashModule> Modules;    // in volume and file order
  // Damage in a volume's header or file list, naming the volume and
  // offset; the PEIMs found beside it are still laid out.
  std::vector<DamageRecord> Damage;
  uint32_t LoadArea = 0;     // load area base (0 when no image is loaded)
  uint32_t DecodedArea = 0;  // where decoded volumes and FV-info records start (0: none)
  LoadedImage Mapped;        // decoded volumes + load area + flash, as one mapping
};

// Reads Path: a firmware volume (placed where its TE images were rebased to
// run in place) or a flash image (ending at 4 GiB), as the image library's
// flash walk places them, or at FlashBase. Of a flash image's volumes the
// one Choice names is dispatched, else the only one, else the one holding
// a PEI core. Maps are looked for beside Path by each module's
// user-interface name. Throws Error naming the file, offset and field when
// the input holds no trace of a volume or cannot be placed, and listing
// the volumes when none can be chosen; damage in a volume it holds, or a
// volume header the walk refused, goes to Damage (Reached is then empty
// when no volume could be read).
FlashLayout LayOutFlash(const std::string &Path, std::optional<uint64_t> FlashBase = std::nullopt,
                        const VolumeChoice &Choice = {});
FlashLayout LayOutFlash(const std::vector<uint8_t> &Bytes, const std::string &Path,
                        std::optional<uint64_t> FlashBase = std::nullopt,
                        const VolumeChoice &Choice = {});

// "hello+0x1A (section .text)" or the address when no module holds it.
std::string SymbolAt(const FlashLayout &Layout, uint32_t Address);
// The module whose image holds Address, or nullptr.
const FlashModule *ModuleAt(const FlashLayout &Layout, uint32_t Address);

// Whether any section, nested ones included, is GUID-defined.
bool AnyGuided(const std::vector<SectionNode> &Sections);
// The volume inside an FV-image file: its first FIRMWARE_VOLUME_IMAGE
// section, plain or inside encapsulating sections (LZMA among them).
const SectionNode *VolumeSection(const std::vector<SectionNode> &Sections);

}  // namespace pulsetrail::emu
