// The switch of a PEI phase to permanent memory, once the module that
// installed it has returned: the HOB list moved to the installed range, the
// memory-discovered PPI published, and the PEIMs that asked RegisterForShadow
// copied into permanent memory to be run from there a second time. What
// runs in the guest (the notifications, the second entries) is the run's;
// this file prepares the memory for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/emulate/flash_layout.h"
#include "tools/emulate/guest_memory.h"
#include "tools/emulate/hob_list.h"
#include "tools/emulate/machine.h"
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

// The temporary RAM a phase ran in before the switch: the calls' stack and
// the heap the HOB list began in.
struct TemporaryRam {
  uint32_t StackBase = 0, StackSize = 0;
  uint32_t HeapBase = 0, HeapSize = 0;
};

// The stack the calls run on once permanent memory is in use, and the page
// above it for the core's own data: one allocation, its HOB named as the
// stack's.
constexpr uint32_t PERMANENT_STACK_SIZE = 0x10000;
constexpr uint32_t CORE_STACK_PAGES = (PERMANENT_STACK_SIZE + CORE_PAGE_SIZE) / PEI_PAGE_SIZE;

// A PPI or notification whose descriptor, GUID or interface pointer lay in
// memory the core moved (converted), or still lies in temporary RAM after
// the switch (left behind: nothing there is kept for it).
struct MovedPpi {
  std::string Name;  // GUID text
  bool Notification = false;
  std::string By;             // installer or registrant
  uint32_t From = 0, To = 0;  // the descriptor's address before and after
  std::string Where;          // left behind: which pointer, and where it points
};

// The most converted and left-behind entries a migration lists; the others
// are counted. The conversion itself visits every entry once: at most
// PPI_LIMIT PPIs and NOTIFICATION_LIMIT notifications, each against at most
// one moved range per run of pages the temporary heap held.
constexpr size_t MIGRATION_LIST_LIMIT = 32;

// What moved from temporary RAM to permanent memory once the switch was made.
struct Migration {
  TemporaryRam From;
  uint32_t StackBase = 0, StackSize = 0;  // the stack calls run on from then on
  uint32_t CorePage = 0;                  // the core's data: the services table, IDT, GDT
  MovedCoreData Core;                     // set by the run once the machine moved them
  std::vector<MovedRange> Moved;          // the HOB list, then the pages modules were given
  std::vector<MovedPpi> Converted;        // at most MIGRATION_LIST_LIMIT
  size_t ConvertedCount = 0;
  std::vector<MovedPpi> LeftBehind;  // at most MIGRATION_LIST_LIMIT
  size_t LeftBehindCount = 0;
  std::string Problem;  // the migration could not be made: the phase stops
};

struct MemorySwitch {
  std::string InstalledBy;
  uint64_t Base = 0, Length = 0;
  HobListShape Before;  // the pre-memory list as the installer left it
  HobListShape After;   // moved, with the PPI's descriptor in a pool
  uint32_t PpiDescriptor = 0;
  uint64_t Tick = 0;                  // the counter at the switch (set by the run)
  size_t CallsBefore = 0;             // the run's calls made before it (set by the run)
  std::string Problem;                // the switch could not be made: the phase stops
  std::optional<Migration> Migrated;  // once the list moved (set by the run)
};

// Moves the HOB list of Phase to the installed range and installs the
// memory-discovered PPI (as the PEI core) without running its
// notifications: the caller runs them.
MemorySwitch SwitchToPermanentMemory(PeiPhase &Phase, GuestMemory &Memory);

// Once the switch is made, what a core moves besides the HOB list: the
// pages modules were given in the temporary heap (copied, their HOBs
// rewritten), the stack and the core's page allocated, and every PPI and
// notification whose descriptor, GUID or interface lay in moved memory
// converted, in the database and in the moved descriptors; those still
// pointing into temporary RAM are listed. The machine is the caller's: it
// gives the stack and the core page to Machine::MoveToPermanentMemory.
Migration MigrateTemporaryRam(PeiPhase &Phase, GuestMemory &Memory, const TemporaryRam &From,
                              const MemorySwitch &Switch);

// A module's image copied into pages of permanent memory for its second run.
struct ShadowCopy {
  LoadedImage Image;    // where it runs now, its sections and symbols
  std::string Problem;  // why it could not be copied
};

// Allocates pages (boot-services code, with their HOB) for Module's image,
// writes it there and relocates it by its base relocations.
ShadowCopy CopyToPermanentMemory(const FlashModule &Module, PeiPhase &Phase, GuestMemory &Memory);

}  // namespace pulsetrail::emu
