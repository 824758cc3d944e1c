// A PEIM to put into a volume, from what the user has: the linker's PE32,
// a TE image, or an FFS file of type PEIM (as `pack` writes it). It is
// rebuilt as an FFS file for the place it lands: the TE rebased for its
// exact address, state bits for the volume's erase polarity, checksums.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/image/ffs.h"
#include "tools/common/guid.h"
#include "tools/image/known_guids.h"
#include "tools/image/te.h"

namespace pulsetrail {

struct PeimInput {
  std::string Source;
  TeImage Te;  // as given, not rebased
  uint32_t SectionAlignment = 0;
  Guid Name;
  std::string UiName;                   // "" for none
  std::vector<FfsSectionInput> Before;  // sections in front of the TE (the dependency expression)
  std::vector<FfsSectionInput> After;   // and after it
  bool RelocationsStripped = false;
  uint8_t FileType = FV_FILETYPE_PEIM;  // or PEI_CORE, where the reader accepts one
  uint32_t FileDataAlignment() const;   // the FFS DATA_ALIGNMENT the file states
};

// Reads the input. Name and UiName override what an FFS file states; a PE32
// or TE image gets them or the defaults of `pack`. Throws Error naming
// Source: "not a PEIM: ..." for anything else, or an image that cannot run
// in place. AcceptPeiCore takes an FFS file of type PEI_CORE too.
PeimInput ReadPeimInput(const std::vector<uint8_t> &Bytes, const std::string &Source,
                        std::optional<Guid> Name = std::nullopt,
                        std::optional<std::string> UiName = std::nullopt,
                        bool AcceptPeiCore = false);

struct PlacedPeim {
  std::vector<uint8_t> File;
  uint32_t TeOffset = 0;       // of the TE header in the file
  uint64_t HeaderAddress = 0;  // of the TE header in flash
  uint64_t EntryAddress = 0;
};

// The file's size; it does not depend on where the file lands.
uint64_t PeimFileSize(const PeimInput &Input);

// The file built to start at FileAddress (its data must meet
// FileDataAlignment there). Throws Error when the TE cannot be rebased
// there: relocations stripped, outside 32 bits, alignment broken.
PlacedPeim BuildPeimAt(const PeimInput &Input, uint64_t FileAddress, bool ErasePolarity);

}  // namespace pulsetrail
