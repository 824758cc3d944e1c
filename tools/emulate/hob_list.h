// The HOB list of a PEI phase, in one region of guest RAM: the handoff HOB
// (PHIT) at its bottom, HOBs growing upward from it, pages allocated
// downward from its top. The region is the pre-memory heap until permanent
// memory is installed, then the installed range, the list moved to its
// bottom. The PHIT's free-memory fields are the allocator's only state, so
// what a module reads there is exactly what the next allocation will use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/guid.h"
#include "tools/common/status.h"
#include "tools/emulate/guest_memory.h"

namespace pulsetrail::emu {

constexpr uint16_t HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr uint16_t HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr uint16_t HOB_TYPE_UNUSED = 0xFFFE;  // a HOB that no longer describes anything
constexpr uint16_t HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;
constexpr uint32_t HOB_HEADER_SIZE = 8;  // HobType, HobLength (UINT16 each), Reserved
constexpr uint32_t HOB_HANDOFF_SIZE = 56;
constexpr uint32_t HOB_MEMORY_ALLOCATION_SIZE = 48;
// Header, Owner GUID, ResourceType, ResourceAttribute, PhysicalStart,
// ResourceLength.
constexpr uint32_t HOB_RESOURCE_DESCRIPTOR_SIZE = 48;
constexpr uint32_t RESOURCE_SYSTEM_MEMORY = 0x00000000;
// PRESENT, INITIALIZED and TESTED: memory a memory-init module has set up.
constexpr uint32_t RESOURCE_ATTRIBUTES_TESTED_MEMORY = 0x00000007;
constexpr uint32_t HOB_HANDOFF_VERSION = 0x0009;
constexpr uint32_t PEI_PAGE_SIZE = 0x1000;

// Offsets in the PHIT of its 64-bit address fields.
constexpr uint32_t PHIT_BOOT_MODE = 12;
constexpr uint32_t PHIT_MEMORY_TOP = 16;
constexpr uint32_t PHIT_MEMORY_BOTTOM = 24;
constexpr uint32_t PHIT_FREE_MEMORY_TOP = 32;
constexpr uint32_t PHIT_FREE_MEMORY_BOTTOM = 40;
constexpr uint32_t PHIT_END_OF_HOB_LIST = 48;

// The most HOBs a walk of the list counts: a list grown past it (a
// module creating HOBs in a loop) is reported as such, not walked on.
constexpr uint32_t HOB_WALK_LIMIT = 1'000'000;

// Where the list is and how far it has grown: HOBs before the end HOB
// (the PHIT counted) and bytes up to and with the end HOB.
struct HobListShape {
  uint32_t Address = 0;
  uint32_t Hobs = 0;
  uint32_t Bytes = 0;
  std::string Problem;  // the list could not be walked to its end HOB
};

struct HobAllocation {
  uint32_t Status = STATUS_SUCCESS;
  uint32_t Address = 0;  // of the HOB (CreateHob), the pool data, or the pages
};

// Memory the core moved from temporary RAM to permanent memory: Bytes at
// From are now at To, so a pointer into [From, From+Bytes) adds To - From.
struct MovedRange {
  uint32_t From = 0, To = 0, Bytes = 0;
  std::string What;  // "the HOB list", "1 page(s) meminit was given"
};

// Pages AllocatePages handed a module, as FreePages looks them up: the
// memory-allocation HOB that records them and how many bytes it covers.
// There is one entry per run of pages still allocated, so the map holds at
// most one entry per page of the region (262,144 for the largest board).
struct PageGrant {
  uint32_t Hob = 0;
  uint64_t Bytes = 0;
};

class HobList {
 public:
  // Writes the PHIT and the end HOB at Base; the region is [Base, Base+Size),
  // both 4 KiB aligned. False when the memory cannot be written.
  bool Build(GuestMemory &Memory, uint32_t Base, uint32_t Size, uint32_t BootMode);

  uint32_t Phit() const { return Base; }
  // The installed range [Start, Start+Length) as a resource descriptor HOB
  // of tested system memory.
  HobAllocation DescribeMemory(GuestMemory &Memory, uint64_t Start, uint64_t Length);
  // Moves the list to the bottom of [NewBase, NewBase+Size) (NewBase 8-byte
  // aligned): the HOBs copied there in order, the PHIT's memory fields
  // describing the new region, its free memory above the end HOB. False,
  // with Problem, when the list as the modules left it cannot be copied
  // (its end lies outside its region) or does not fit.
  bool MoveTo(GuestMemory &Memory, uint32_t NewBase, uint64_t Size, std::string &Problem);
  // Once moved: the pages modules were given in [OldBase, OldTop) (the
  // temporary heap) copied to pages from the top of the new region, their
  // HOBs naming the new address; FreePages knows them there. Returns what
  // moved, in address order; stops with Problem when the region is full.
  // At most one range per run of pages the old region held.
  std::vector<MovedRange> MovePages(GuestMemory &Memory, uint32_t OldBase, uint64_t OldTop,
                                    std::string &Problem);
  // The list walked from the PHIT to the end HOB.
  HobListShape Shape(GuestMemory &Memory) const;
  // CreateHob: a HOB of Type and Length bytes (header included, rounded up to
  // 8), zeroed past its header, inserted before the end HOB.
  HobAllocation Create(GuestMemory &Memory, uint16_t Type, uint16_t Length);
  // AllocatePool: a MEMORY_POOL HOB; its data follows the header.
  HobAllocation AllocatePool(GuestMemory &Memory, uint32_t Size);
  // AllocatePages: Pages 4 KiB pages from the free top, and a
  // MEMORY_ALLOCATION HOB describing them. ForModule: the service's, which
  // FreePages may give back; the core's own pages (a shadowed copy) never.
  // Name: the GUID the HOB names the pages by (the stack's), zero otherwise.
  HobAllocation AllocatePages(GuestMemory &Memory, uint32_t MemoryType, uint32_t Pages,
                              bool ForModule = false, const Guid *Name = nullptr);
  // FreePages: Pages pages at Address, all within one run a module was
  // given. The HOB that recorded the run stops describing them: marked
  // unused when all of it goes, shortened when one end does, split in two
  // (a second HOB) when the middle does. Pages freed at the bottom of the
  // allocated pages, with any freed before that they now touch, return to
  // the PHIT's free memory; others stay out of use (the PHIT describes one
  // free range). INVALID_PARAMETER for an address off a page or no pages,
  // NOT_FOUND for pages no AllocatePages of this list gave (or freed
  // already), OUT_OF_RESOURCES when a split finds no room for its HOB
  // (nothing freed then).
  uint32_t FreePages(GuestMemory &Memory, uint64_t Address, uint64_t Pages);
  const std::map<uint64_t, PageGrant> &Grants() const { return Granted; }
  // Keeps the PHIT's boot mode equal to SetBootMode's.
  bool SetBootMode(GuestMemory &Memory, uint32_t BootMode);

 private:
  std::optional<uint64_t> Field(GuestMemory &Memory, uint32_t Offset) const;
  bool WriteAllocation(GuestMemory &Memory, uint32_t Hob, uint64_t Start, uint64_t Bytes,
                       std::optional<uint32_t> MemoryType);
  uint32_t Base = 0;
  uint64_t Top = 0;                       // end of the region the list lives in
  std::map<uint64_t, PageGrant> Granted;  // by the pages' address
  std::map<uint64_t, uint64_t> Freed;     // freed pages not yet free memory again: address, bytes
};

}  // namespace pulsetrail::emu
