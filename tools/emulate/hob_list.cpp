/*
 * Builds a list of typed, length-prefixed records in guest memory and carves page allocations from
 * the other end of the same region. Build has to come first: it sets Base and writes the handoff
 * record through which the other methods find the list's end and the free range. Create is the
 * shared step that AllocatePool and AllocatePages use for their records. Each allocation reads its
 * limits from guest memory and writes the moved ones back, so no bounds are cached in the object.
 */
#include "tools/emulate/hob_list.h"

#include <vector>

namespace pulsetrail::emu {

namespace {

void Put16(std::vector<uint8_t> &B, size_t At, uint16_t V) {
  B[At] = uint8_t(V);
  B[At + 1] = uint8_t(V >> 8);
}
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  for (int I = 0; I < 8; ++I) B[At + I] = uint8_t(V >> (8 * I));
}

std::vector<uint8_t> Header(uint16_t Type, uint16_t Length) {
  std::vector<uint8_t> H(Length, 0);
  Put16(H, 0, Type);
  Put16(H, 2, Length);
  return H;
}

}  // namespace

bool HobList::Build(GuestMemory &Memory, uint32_t RegionBase, uint32_t Size, uint32_t BootMode) {
  Base = RegionBase;
  std::vector<uint8_t> Phit = Header(HOB_TYPE_HANDOFF, HOB_HANDOFF_SIZE);
  uint64_t Top = uint64_t(RegionBase) + Size;
  uint64_t End = RegionBase + HOB_HANDOFF_SIZE;
  Put32(Phit, 8, HOB_HANDOFF_VERSION);
  Put32(Phit, PHIT_BOOT_MODE, BootMode);
  Put64(Phit, PHIT_MEMORY_TOP, Top);
  Put64(Phit, PHIT_MEMORY_BOTTOM, RegionBase);
  Put64(Phit, PHIT_FREE_MEMORY_TOP, Top);
  // Free memory starts after the 8-byte end HOB, 56 + 8 = 64 bytes above RegionBase.
  Put64(Phit, PHIT_FREE_MEMORY_BOTTOM, End + HOB_HEADER_SIZE);
  Put64(Phit, PHIT_END_OF_HOB_LIST, End);
  std::vector<uint8_t> Last = Header(HOB_TYPE_END_OF_HOB_LIST, HOB_HEADER_SIZE);
  return Memory.Write(RegionBase, Phit.data(), HOB_HANDOFF_SIZE) &&
         Memory.Write(uint32_t(End), Last.data(), HOB_HEADER_SIZE);
}

std::optional<uint64_t> HobList::Field(GuestMemory &Memory, uint32_t Offset) {
  uint64_t V;
  if (!Memory.Read(Base + Offset, &V, 8)) return std::nullopt;
  return V;
}

HobAllocation HobList::Create(GuestMemory &Memory, uint16_t Type, uint16_t Length) {
  // Lengths above 0xFFF8 are refused because rounding them up to 8 would give 0x10000, which does
  // not fit the 16-bit length field. A length of 13 becomes (13 + 7) & ~7 = 16.
  if (Length < HOB_HEADER_SIZE || Length > 0xFFF8) return {STATUS_INVALID_PARAMETER, 0};
  uint16_t Rounded = uint16_t((Length + 7u) & ~7u);
  auto End = Field(Memory, PHIT_END_OF_HOB_LIST);
  auto FreeTop = Field(Memory, PHIT_FREE_MEMORY_TOP);
  if (!End || !FreeTop) return {STATUS_OUT_OF_RESOURCES, 0};
  // The new HOB takes the end HOB's place; a new end HOB follows it.
  uint64_t NewEnd = *End + Rounded;
  if (NewEnd + HOB_HEADER_SIZE > *FreeTop) return {STATUS_OUT_OF_RESOURCES, 0};
  std::vector<uint8_t> Hob = Header(Type, Rounded);
  std::vector<uint8_t> Last = Header(HOB_TYPE_END_OF_HOB_LIST, HOB_HEADER_SIZE);
  uint64_t Bottom = NewEnd + HOB_HEADER_SIZE;
  // The new end HOB goes in first, past the old one, so a failure there leaves the list as it was.
  // The PHIT fields move last, once both records exist.
  if (!Memory.Write(uint32_t(NewEnd), Last.data(), HOB_HEADER_SIZE) ||
      !Memory.Write(uint32_t(*End), Hob.data(), Rounded) ||
      !Memory.Write64(Base + PHIT_END_OF_HOB_LIST, NewEnd) ||
      !Memory.Write64(Base + PHIT_FREE_MEMORY_BOTTOM, Bottom)) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  return {STATUS_SUCCESS, uint32_t(*End)};
}

HobAllocation HobList::AllocatePool(GuestMemory &Memory, uint32_t Size) {
  // The bound, 0xFFF0, keeps header plus data within what Create accepts and makes the cast to 16
  // bits lossless. A Size of 0 yields a bare header.
  if (Size > 0xFFF8 - HOB_HEADER_SIZE) return {STATUS_OUT_OF_RESOURCES, 0};
  HobAllocation A = Create(Memory, HOB_TYPE_MEMORY_POOL, uint16_t(HOB_HEADER_SIZE + Size));
  if (A.Status == STATUS_SUCCESS) A.Address += HOB_HEADER_SIZE;
  return A;
}

HobAllocation HobList::AllocatePages(GuestMemory &Memory, uint32_t MemoryType, uint32_t Pages) {
  auto FreeTop = Field(Memory, PHIT_FREE_MEMORY_TOP);
  auto FreeBottom = Field(Memory, PHIT_FREE_MEMORY_BOTTOM);
  if (!FreeTop || !FreeBottom || Pages == 0) {
    return {Pages == 0 ? STATUS_INVALID_PARAMETER : STATUS_OUT_OF_RESOURCES, 0};
  }
  uint64_t Bytes = uint64_t(Pages) * PEI_PAGE_SIZE;
  // Rounds the free top down to a page and gives up the bytes above it: 0x205800 becomes 0x205000.
  uint64_t Top = *FreeTop & ~uint64_t(PEI_PAGE_SIZE - 1);
  // Room for the pages and for the HOB that records them.
  if (Top < Bytes || Top - Bytes < *FreeBottom + HOB_MEMORY_ALLOCATION_SIZE) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  uint64_t Start = Top - Bytes;
  // The HOB is created before the free top is lowered, so a failed Create takes no pages.
  HobAllocation Hob = Create(Memory, HOB_TYPE_MEMORY_ALLOCATION, HOB_MEMORY_ALLOCATION_SIZE);
  if (Hob.Status != STATUS_SUCCESS) return Hob;
  // Name (zero GUID) 8..23, base 24, length 32, type 40, reserved 44.
  std::vector<uint8_t> Body(HOB_MEMORY_ALLOCATION_SIZE - HOB_HEADER_SIZE, 0);
  Put64(Body, 16, Start);
  Put64(Body, 24, Bytes);
  Put32(Body, 32, MemoryType);
  if (!Memory.Write(Hob.Address + HOB_HEADER_SIZE, Body.data(), uint32_t(Body.size())) ||
      !Memory.Write64(Base + PHIT_FREE_MEMORY_TOP, Start)) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  return {STATUS_SUCCESS, uint32_t(Start)};
}

bool HobList::SetBootMode(GuestMemory &Memory, uint32_t BootMode) {
  return Memory.Write32(Base + PHIT_BOOT_MODE, BootMode);
}

}  // namespace pulsetrail::emu
