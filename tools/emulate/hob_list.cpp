#include "tools/emulate/hob_list.h"

#include <vector>

#include <fmt/core.h>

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
  Top = uint64_t(RegionBase) + Size;
  std::vector<uint8_t> Phit = Header(HOB_TYPE_HANDOFF, HOB_HANDOFF_SIZE);
  uint64_t Top = uint64_t(RegionBase) + Size;
  uint64_t End = RegionBase + HOB_HANDOFF_SIZE;
  Put32(Phit, 8, HOB_HANDOFF_VERSION);
  Put32(Phit, PHIT_BOOT_MODE, BootMode);
  Put64(Phit, PHIT_MEMORY_TOP, Top);
  Put64(Phit, PHIT_MEMORY_BOTTOM, RegionBase);
  Put64(Phit, PHIT_FREE_MEMORY_TOP, Top);
  Put64(Phit, PHIT_FREE_MEMORY_BOTTOM, End + HOB_HEADER_SIZE);
  Put64(Phit, PHIT_END_OF_HOB_LIST, End);
  std::vector<uint8_t> Last = Header(HOB_TYPE_END_OF_HOB_LIST, HOB_HEADER_SIZE);
  return Memory.Write(RegionBase, Phit.data(), HOB_HANDOFF_SIZE) &&
         Memory.Write(uint32_t(End), Last.data(), HOB_HEADER_SIZE);
}

std::optional<uint64_t> HobList::Field(GuestMemory &Memory, uint32_t Offset) const {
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

HobAllocation HobList::AllocatePages(GuestMemory &Memory, uint32_t MemoryType, uint32_t Pages,
                                     bool ForModule, const Guid *Name) {
  auto FreeTop = Field(Memory, PHIT_FREE_MEMORY_TOP);
  auto FreeBottom = Field(Memory, PHIT_FREE_MEMORY_BOTTOM);
  if (!FreeTop || !FreeBottom || Pages == 0) {
    return {Pages == 0 ? STATUS_INVALID_PARAMETER : STATUS_OUT_OF_RESOURCES, 0};
  }
  uint64_t Bytes = uint64_t(Pages) * PEI_PAGE_SIZE;
  uint64_t Top = *FreeTop & ~uint64_t(PEI_PAGE_SIZE - 1);
  // Room for the pages and for the HOB that records them.
  if (Top < Bytes || Top - Bytes < *FreeBottom + HOB_MEMORY_ALLOCATION_SIZE) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  uint64_t Start = Top - Bytes;
  HobAllocation Hob = Create(Memory, HOB_TYPE_MEMORY_ALLOCATION, HOB_MEMORY_ALLOCATION_SIZE);
  if (Hob.Status != STATUS_SUCCESS) return Hob;
  if (!WriteAllocation(Memory, Hob.Address, Start, Bytes, MemoryType) ||
      (Name && !Memory.Write(Hob.Address + HOB_HEADER_SIZE, Name->Bytes.data(), 16)) ||
      !Memory.Write64(Base + PHIT_FREE_MEMORY_TOP, Start)) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  if (ForModule) Granted[Start] = {Hob.Address, Bytes};
  return {STATUS_SUCCESS, uint32_t(Start)};
}

bool HobList::WriteAllocation(GuestMemory &Memory, uint32_t Hob, uint64_t Start, uint64_t Bytes,
                              std::optional<uint32_t> MemoryType) {
  // Name (zero GUID) 8..23, base 24, length 32, type 40, reserved 44.
  if (!MemoryType) {
    return Memory.Write64(Hob + 24, Start) && Memory.Write64(Hob + 32, Bytes);
  }
  std::vector<uint8_t> Body(HOB_MEMORY_ALLOCATION_SIZE - HOB_HEADER_SIZE, 0);
  Put64(Body, 16, Start);
  Put64(Body, 24, Bytes);
  Put32(Body, 32, *MemoryType);
  return Memory.Write(Hob + HOB_HEADER_SIZE, Body.data(), uint32_t(Body.size()));
}

uint32_t HobList::FreePages(GuestMemory &Memory, uint64_t Address, uint64_t Pages) {
  if (Address % PEI_PAGE_SIZE != 0 || Pages == 0 || Pages > (uint64_t(1) << 32) / PEI_PAGE_SIZE ||
      Address + Pages * PEI_PAGE_SIZE > (uint64_t(1) << 32)) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint64_t Bytes = Pages * PEI_PAGE_SIZE, End = Address + Bytes;
  auto It = Granted.upper_bound(Address);
  if (It == Granted.begin()) return STATUS_NOT_FOUND;
  --It;
  const uint64_t Start = It->first, GrantEnd = Start + It->second.Bytes;
  if (End > GrantEnd) return STATUS_NOT_FOUND;
  const uint32_t Hob = It->second.Hob;
  if (Start == Address && GrantEnd == End) {
    // All of it: the HOB no longer describes memory.
    if (!Memory.Write(Hob, &HOB_TYPE_UNUSED, 2)) return STATUS_OUT_OF_RESOURCES;
    Granted.erase(It);
  } else if (Start == Address || GrantEnd == End) {
    const uint64_t Kept = Start == Address ? End : Start;
    if (!WriteAllocation(Memory, Hob, Kept, It->second.Bytes - Bytes, std::nullopt)) {
      return STATUS_OUT_OF_RESOURCES;
    }
    Granted.erase(It);
    Granted[Kept] = {Hob, GrantEnd - Start - Bytes};
  } else {
    // The middle: the HOB keeps the pages below, a copy of it takes those
    // above.
    std::vector<uint8_t> Copy(HOB_MEMORY_ALLOCATION_SIZE);
    if (!Memory.Read(Hob, Copy.data(), HOB_MEMORY_ALLOCATION_SIZE)) {
      return STATUS_OUT_OF_RESOURCES;
    }
    HobAllocation Upper = Create(Memory, HOB_TYPE_MEMORY_ALLOCATION, HOB_MEMORY_ALLOCATION_SIZE);
    Put64(Copy, 24, End);
    Put64(Copy, 32, GrantEnd - End);
    if (Upper.Status != STATUS_SUCCESS ||
        !Memory.Write(Upper.Address + HOB_HEADER_SIZE, Copy.data() + HOB_HEADER_SIZE,
                      HOB_MEMORY_ALLOCATION_SIZE - HOB_HEADER_SIZE) ||
        !WriteAllocation(Memory, Hob, Start, Address - Start, std::nullopt)) {
      return STATUS_OUT_OF_RESOURCES;
    }
    It->second.Bytes = Address - Start;
    Granted[End] = {Upper.Address, GrantEnd - End};
  }
  // Back into free memory when the pages are the lowest allocated ones,
  // and with them any freed earlier that they now touch.
  Freed[Address] = Bytes;
  auto FreeTop = Field(Memory, PHIT_FREE_MEMORY_TOP);
  if (!FreeTop) return STATUS_SUCCESS;
  uint64_t NewTop = *FreeTop;
  for (auto F = Freed.find(NewTop); F != Freed.end() && F->first == NewTop;
       F = Freed.find(NewTop)) {
    NewTop += F->second;
    Freed.erase(F);
  }
  if (NewTop != *FreeTop) Memory.Write64(Base + PHIT_FREE_MEMORY_TOP, NewTop);
  return STATUS_SUCCESS;
}

HobAllocation HobList::DescribeMemory(GuestMemory &Memory, uint64_t Start, uint64_t Length) {
  HobAllocation Hob =
      Create(Memory, HOB_TYPE_RESOURCE_DESCRIPTOR, uint16_t(HOB_RESOURCE_DESCRIPTOR_SIZE));
  if (Hob.Status != STATUS_SUCCESS) return Hob;
  // The owner GUID (8..23) stays zero: the platform's own memory.
  std::vector<uint8_t> Body(HOB_RESOURCE_DESCRIPTOR_SIZE - 24, 0);
  Put32(Body, 0, RESOURCE_SYSTEM_MEMORY);
  Put32(Body, 4, RESOURCE_ATTRIBUTES_TESTED_MEMORY);
  Put64(Body, 8, Start);
  Put64(Body, 16, Length);
  if (!Memory.Write(Hob.Address + 24, Body.data(), uint32_t(Body.size()))) {
    return {STATUS_OUT_OF_RESOURCES, 0};
  }
  return Hob;
}

bool HobList::MoveTo(GuestMemory &Memory, uint32_t NewBase, uint64_t Size, std::string &Problem) {
  auto End = Field(Memory, PHIT_END_OF_HOB_LIST);
  if (!End || *End < uint64_t(Base) + HOB_HANDOFF_SIZE || *End + HOB_HEADER_SIZE > Top) {
    Problem = fmt::format(
        "the PHIT's end of the HOB list ({}) lies outside the list's region 0x{:08X}-0x{:08X}",
        End ? fmt::format("0x{:X}", *End) : "unreadable", Base, Top - 1);
    return false;
  }
  const uint32_t Bytes = uint32_t(*End - Base) + HOB_HEADER_SIZE;
  const uint64_t NewTop = uint64_t(NewBase) + Size;
  if (Bytes + HOB_HEADER_SIZE > Size) {
    Problem = fmt::format("the HOB list's 0x{:X} bytes do not fit the 0x{:X} bytes installed",
                          Bytes, Size);
    return false;
  }
  auto List = Memory.Bytes(Base, Bytes);
  if (!List || !Memory.Write(NewBase, List->data(), Bytes)) {
    Problem =
        fmt::format("the HOB list could not be copied from 0x{:08X} to 0x{:08X}", Base, NewBase);
    return false;
  }
  const uint64_t NewEnd = NewBase + (*End - Base);
  // The HOBs that record the pages modules were given moved with the list;
  // pages freed in the old region are left there.
  for (auto &[Start, G] : Granted) {
    if (G.Hob >= Base && G.Hob < Base + Bytes) G.Hob = G.Hob - Base + NewBase;
  }
  Freed.clear();
  Base = NewBase;
  Top = NewTop;
  if (!Memory.Write64(Base + PHIT_MEMORY_TOP, NewTop) ||
      !Memory.Write64(Base + PHIT_MEMORY_BOTTOM, NewBase) ||
      !Memory.Write64(Base + PHIT_FREE_MEMORY_TOP, NewTop) ||
      !Memory.Write64(Base + PHIT_FREE_MEMORY_BOTTOM, NewEnd + HOB_HEADER_SIZE) ||
      !Memory.Write64(Base + PHIT_END_OF_HOB_LIST, NewEnd)) {
    Problem = fmt::format("the moved PHIT at 0x{:08X} could not be written", Base);
    return false;
  }
  return true;
}

std::vector<MovedRange> HobList::MovePages(GuestMemory &Memory, uint32_t OldBase, uint64_t OldTop,
                                           std::string &Problem) {
  std::vector<MovedRange> Moved;
  std::vector<std::pair<uint64_t, PageGrant>> Old(Granted.lower_bound(OldBase),
                                                  Granted.lower_bound(OldTop));
  for (const auto &[From, G] : Old) {
    auto FreeTop = Field(Memory, PHIT_FREE_MEMORY_TOP);
    auto FreeBottom = Field(Memory, PHIT_FREE_MEMORY_BOTTOM);
    const uint64_t Top = FreeTop ? *FreeTop & ~uint64_t(PEI_PAGE_SIZE - 1) : 0;
    if (!FreeTop || !FreeBottom || Top < G.Bytes || Top - G.Bytes < *FreeBottom) {
      Problem = fmt::format("no room in permanent memory for the 0x{:X} bytes of pages at 0x{:08X}",
                            G.Bytes, From);
      return Moved;
    }
    const uint64_t To = Top - G.Bytes;
    auto Bytes = Memory.Bytes(uint32_t(From), uint32_t(G.Bytes));
    if (!Bytes || !Memory.Write(uint32_t(To), Bytes->data(), uint32_t(G.Bytes)) ||
        !Memory.Write64(G.Hob + 24, To) || !Memory.Write64(Base + PHIT_FREE_MEMORY_TOP, To)) {
      Problem = fmt::format("the pages at 0x{:08X} could not be copied to 0x{:08X}", From, To);
      return Moved;
    }
    Granted.erase(From);
    Granted[To] = G;
    Moved.push_back({uint32_t(From), uint32_t(To), uint32_t(G.Bytes), ""});
  }
  return Moved;
}

HobListShape HobList::Shape(GuestMemory &Memory) const {
  HobListShape S;
  S.Address = Base;
  auto End = Field(Memory, PHIT_END_OF_HOB_LIST);
  if (!End || *End < Base || *End + HOB_HEADER_SIZE > Top) {
    S.Problem = "the PHIT's end of the HOB list lies outside the list's region";
    return S;
  }
  // Each HOB's length leads to the next, header by header; one too short
  // to step over ends the walk, and so does the count's bound.
  uint64_t At = Base;
  while (At + HOB_HEADER_SIZE <= *End + HOB_HEADER_SIZE) {
    uint16_t Header[2];
    if (!Memory.Read(uint32_t(At), Header, sizeof Header)) {
      S.Problem = fmt::format("the HOB at 0x{:08X} is not readable", At);
      return S;
    }
    if (Header[0] == HOB_TYPE_END_OF_HOB_LIST) {
      S.Bytes = uint32_t(At - Base + HOB_HEADER_SIZE);
      return S;
    }
    if (Header[1] < HOB_HEADER_SIZE) {
      S.Problem = fmt::format("the HOB at 0x{:08X} is {} bytes long", At, Header[1]);
      return S;
    }
    if (S.Hobs == HOB_WALK_LIMIT) {
      S.Problem = fmt::format("more than {} HOBs: the rest not counted", HOB_WALK_LIMIT);
      S.Bytes = uint32_t(*End - Base + HOB_HEADER_SIZE);
      return S;
    }
    ++S.Hobs;
    At += Header[1];
  }
  S.Problem = "no end HOB where the PHIT says the list ends";
  return S;
}

bool HobList::SetBootMode(GuestMemory &Memory, uint32_t BootMode) {
  return Memory.Write32(Base + PHIT_BOOT_MODE, BootMode);
}

}  // namespace pulsetrail::emu
