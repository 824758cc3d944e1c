// Packing the linker's PE32 into what a platform's flash holds: a TE image
// rebased to run in place, an FFS file of type PEIM around it and, when
// asked, a minimal firmware volume holding that file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/image/ffs.h"
#include "tools/image/known_guids.h"
#include "tools/image/pe.h"
#include "tools/image/te.h"

namespace pulsetrail {

// Without an explicit TE header address, the image is rebased so that the
// volume `pack --fv` writes starts at this address, 1 MiB below the top of
// the 32-bit address space: the TE header then sits where that volume puts
// it (a fixed offset into the volume for a given PE32 layout).
constexpr uint64_t DEFAULT_VOLUME_ADDRESS = 0xFFF00000;
constexpr const char *DEFAULT_UI_NAME = "PulseTrail";

struct PackResult {
  PeImage Pe;
  TeImage Te;                  // rebased
  uint64_t OldImageBase = 0;   // the linker's
  uint64_t HeaderAddress = 0;  // the TE header's flash address (the --base)
  std::vector<uint8_t> Ffs;
  uint32_t TeOffsetInFfs = 0;  // of the TE header, from the start of the FFS file
  uint32_t FfsDataAlignment = 0;
  uint64_t FfsAddress = 0;  // where the FFS file must start in flash
  std::vector<uint8_t> Fv;  // empty unless asked for
  uint64_t FfsOffsetInFv = 0;
  uint64_t FvAddress = 0;  // where the volume must start in flash
  std::vector<std::string> Warnings;
};

// Packs PE32 bytes (Name for messages) for a TE header at HeaderAddress, or
// (nullopt) where a volume at DEFAULT_VOLUME_ADDRESS puts it. Throws Error /
// FileError when the image cannot run in place or the address breaks its
// alignment.
// FileName is the FFS file's name GUID; Depex the byte code of its PEI_DEPEX
// section (default: always dispatchable).
PackResult Pack(const std::vector<uint8_t> &Pe, const std::string &Name,
                std::optional<uint64_t> HeaderAddress, const std::string &UiName, bool WithVolume,
                const Guid &FileName = PULSETRAIL_MODULE_GUID,
                const std::vector<uint8_t> &Depex = {DEPEX_TRUE, DEPEX_END});

}  // namespace pulsetrail
