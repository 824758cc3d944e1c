// The switch of a PEI phase to permanent memory, once the module that
// installed it has returned: the HOB list moved to the installed range, the
// memory-discovered PPI published, and the PEIMs that asked RegisterForShadow
// copied into permanent memory to be run from there a second time. What
// runs in the guest (the notifications, the second entries) is the run's;
// this file prepares the memory for it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/guid.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/hob_list.h"
#include "tools/emulate/pei_services.h"

namespace pulsetrail::emu {

// The board's memory when --memory does not say: 64 MiB, as a small board
// has, from 1 MiB up (the first megabyte, NULL among it, stays unmapped).
constexpr uint64_t DEFAULT_MEMORY_BASE = 0x00100000;
constexpr uint64_t DEFAULT_MEMORY_SIZE = 64u << 20;
// The most a board's memory may be: the host reserves it all.
constexpr uint64_t MAX_MEMORY_SIZE = 1u << 30;

// The PPI the PEI core installs once permanent memory is in use
// (EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI); it has no interface.
const Guid &MemoryDiscoveredPpi();

struct MemorySwitch {
  std::string InstalledBy;
  uint64_t Base = 0, Length = 0;
  HobListShape Before;  // the pre-memory list as the installer left it
  HobListShape After;   // moved, with the PPI's descriptor in a pool
  uint32_t PpiDescriptor = 0;
  uint64_t Tick = 0;       // the counter at the switch (set by the run)
  size_t CallsBefore = 0;  // the run's calls made before it (set by the run)
  std::string Problem;     // the switch could not be made: the phase stops
};

// Moves the HOB list of Phase to the installed range and installs the
// memory-discovered PPI (as the PEI core) without running its
// notifications: the caller runs them.
MemorySwitch SwitchToPermanentMemory(PeiPhase &Phase, GuestMemory &Memory);

// A module's image copied into pages of permanent memory for its second run.
struct ShadowCopy {
  LoadedImage Image;    // where it runs now, its sections and symbols
  std::string Problem;  // why it could not be copied
};

// Allocates pages (boot-services code, with their HOB) for Module's image,
// writes it there and relocates it by its base relocations.
ShadowCopy CopyToPermanentMemory(const FlashModule &Module, PeiPhase &Phase, GuestMemory &Memory);

}  // namespace pulsetrail::emu
