// The PEI phase's host pieces on plain memory: dependency expressions, the
// HOB list, the services over a PPI database, the dispatch order, and the
// devices a user names.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/depex.h"
#include "tools/emulate/dispatcher.h"
#include "tools/emulate/hob_list.h"
#include "tools/emulate/memory_phase.h"
#include "tools/emulate/pei_services.h"
#include "tools/emulate/user_devices.h"
#include "tools/image/ffs.h"
#include "tools/image/fv.h"
#include "tools/image/tests/board_image.h"

namespace pulsetrail::emu {
namespace {

const Guid A = GuidFromText("11111111-2222-3333-4444-555555555555");
const Guid B = GuidFromText("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

std::vector<uint8_t> Push(const Guid &G) {
  std::vector<uint8_t> Out(17, DEPEX_PUSH);
  std::copy(G.Bytes.begin(), G.Bytes.end(), Out.begin() + 1);
  return Out;
}
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
using V = std::vector<uint8_t>;

TEST(Depex, EvaluatesAgainstTheInstalledPpis) {
  auto OnlyA = [](const Guid &G) { return G == A; };
  struct Row {
    const char *Name;
    std::vector<uint8_t> Expression;
    DepexVerdict::Kind Expected;
  } const Rows[] = {
      {"TRUE END", {DEPEX_TRUE, DEPEX_END}, DepexVerdict::Kind::Satisfied},
      {"FALSE END", {DEPEX_FALSE, DEPEX_END}, DepexVerdict::Kind::Unsatisfied},
      {"PUSH A", Cat({Push(A), V{DEPEX_END}}), DepexVerdict::Kind::Satisfied},
      {"PUSH B", Cat({Push(B), V{DEPEX_END}}), DepexVerdict::Kind::Unsatisfied},
      {"A AND B", Cat({Push(A), Push(B), V{DEPEX_AND, DEPEX_END}}),
       DepexVerdict::Kind::Unsatisfied},
      {"A OR B", Cat({Push(A), Push(B), V{DEPEX_OR, DEPEX_END}}), DepexVerdict::Kind::Satisfied},
      {"NOT B", Cat({Push(B), V{DEPEX_NOT, DEPEX_END}}), DepexVerdict::Kind::Satisfied},
      {"NOT A", Cat({Push(A), V{DEPEX_NOT, DEPEX_END}}), DepexVerdict::Kind::Unsatisfied},
      // BEFORE, AFTER and SOR order DXE drivers; a PEIM's expression has none.
      {"AFTER B, TRUE",
       Cat({V{DEPEX_AFTER}, V(B.Bytes.begin(), B.Bytes.end()), V{DEPEX_TRUE, DEPEX_END}}),
       DepexVerdict::Kind::Malformed},
      {"SOR TRUE", {DEPEX_SOR, DEPEX_TRUE, DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"no END", {DEPEX_TRUE}, DepexVerdict::Kind::Malformed},
      {"empty", {}, DepexVerdict::Kind::Malformed},
      {"AND of one", {DEPEX_TRUE, DEPEX_AND, DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"NOT of none", {DEPEX_NOT, DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"two left", {DEPEX_TRUE, DEPEX_TRUE, DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"END alone", {DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"cut GUID", {DEPEX_PUSH, 1, 2, 3}, DepexVerdict::Kind::Malformed},
      {"unknown opcode", {0x42, DEPEX_END}, DepexVerdict::Kind::Malformed},
      {"bytes after END", {DEPEX_TRUE, DEPEX_END, 0}, DepexVerdict::Kind::Malformed},
      {"AFTER not first",
       Cat({V{DEPEX_TRUE, DEPEX_AFTER}, V(A.Bytes.begin(), A.Bytes.end()), V{DEPEX_END}}),
       DepexVerdict::Kind::Malformed},
  };
  for (const Row &R : Rows) {
    DepexVerdict Got = EvaluateDepex(R.Expression, OnlyA);
    EXPECT_EQ(Got.Result, R.Expected) << R.Name << ": " << DescribeVerdict(Got);
  }
  DepexVerdict Waits = EvaluateDepex(Cat({Push(A), Push(B), V{DEPEX_AND, DEPEX_END}}), OnlyA);
  EXPECT_EQ(DescribeVerdict(Waits), "waits for PPI " + GuidText(B));
  DepexVerdict After = EvaluateDepex(
      Cat({V{DEPEX_AFTER}, V(B.Bytes.begin(), B.Bytes.end()), V{DEPEX_TRUE, DEPEX_END}}), OnlyA);
  EXPECT_EQ(DescribeVerdict(After),
            "malformed: offset 0: AFTER belongs to a DXE driver's expression, not a PEIM's");
  EXPECT_EQ(EvaluateDepex({DEPEX_TRUE, DEPEX_AND, DEPEX_END}, OnlyA).Problem,
            "offset 1: AND needs two values");
}

// Guest memory of a small PEI phase: a heap for the HOB list, some RAM for
// the caller's data, and a read-only page standing in for flash.
constexpr uint32_t HEAP = 0x10000, HEAP_SIZE = 0x4000, RAM = 0x20000, FLASH = 0x30000;
constexpr uint32_t SERVICES = 0x40000;

struct Phase {
  RegionMemory Memory;
  PeiPhase State;
  Phase() {
    Memory.Add(HEAP, HEAP_SIZE, true, "the heap");
    Memory.Add(RAM, 0x1000, true, "the stack");
    Memory.Add(FLASH, 0x1000, false, "flash");
    State.ServicesPointer = SERVICES;
    State.BootMode = 0x11;
    State.Module = "test";
    EXPECT_TRUE(State.Hobs.Build(Memory, HEAP, HEAP_SIZE, State.BootMode));
  }
  ServiceOutcome Call(PeiService S, std::vector<uint32_t> Args, bool WithServices = true) {
    if (WithServices) Args.insert(Args.begin(), SERVICES);
    return CallService(State, Memory, uint32_t(S), [&](uint32_t N) -> std::optional<uint32_t> {
      if (N < Args.size()) return Args[N];
      return 0;
    });
  }
  uint32_t Word(uint32_t Address) { return Memory.Read32(Address).value(); }
  uint64_t Quad(uint32_t Address) {
    uint64_t V = 0;
    Memory.Read(Address, &V, 8);
    return V;
  }
  // A descriptor {Flags, &Guid, Pointer} at At with its GUID 16 bytes later.
  void Descriptor(uint32_t At, uint32_t Flags, const Guid &G, uint32_t Pointer) {
    uint32_t Raw[3] = {Flags, At + 16, Pointer};
    Memory.Load(At, std::vector<uint8_t>((uint8_t *)Raw, (uint8_t *)Raw + 12));
    Memory.Load(At + 16, std::vector<uint8_t>(G.Bytes.begin(), G.Bytes.end()));
  }
};

TEST(HobList, HandoffHobAllocationsAndExhaustion) {
  Phase P;
  EXPECT_EQ(P.Word(HEAP) & 0xFFFF, HOB_TYPE_HANDOFF);
  EXPECT_EQ(P.Word(HEAP) >> 16, HOB_HANDOFF_SIZE);
  EXPECT_EQ(P.Word(HEAP + PHIT_BOOT_MODE), 0x11u);
  EXPECT_EQ(P.Quad(HEAP + PHIT_END_OF_HOB_LIST), HEAP + HOB_HANDOFF_SIZE);
  EXPECT_EQ(P.Word(HEAP + HOB_HANDOFF_SIZE) & 0xFFFF, HOB_TYPE_END_OF_HOB_LIST);

  // A pool of 10 bytes: a MEMORY_POOL HOB of 24 (header + 10, rounded to 8),
  // its data after the header, the end HOB moved past it.
  ServiceOutcome Pool = P.Call(PeiService::AllocatePool, {10, RAM});
  ASSERT_EQ(Pool.Status, STATUS_SUCCESS);
  uint32_t Data = P.Word(RAM);
  EXPECT_EQ(Data, HEAP + HOB_HANDOFF_SIZE + HOB_HEADER_SIZE);
  EXPECT_EQ(P.Word(Data - HOB_HEADER_SIZE), uint32_t(HOB_TYPE_MEMORY_POOL | 24 << 16));
  EXPECT_EQ(P.Quad(HEAP + PHIT_END_OF_HOB_LIST), HEAP + HOB_HANDOFF_SIZE + 24);
  EXPECT_EQ(P.Word(HEAP + HOB_HANDOFF_SIZE + 24) & 0xFFFF, HOB_TYPE_END_OF_HOB_LIST);

  // A page from the top, recorded by a MEMORY_ALLOCATION HOB.
  ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, 1, RAM + 8}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(RAM + 8), HEAP + HEAP_SIZE - PEI_PAGE_SIZE);
  EXPECT_EQ(P.Quad(HEAP + PHIT_FREE_MEMORY_TOP), HEAP + HEAP_SIZE - PEI_PAGE_SIZE);
  uint32_t Hob = HEAP + HOB_HANDOFF_SIZE + 24;
  EXPECT_EQ(P.Word(Hob) & 0xFFFF, HOB_TYPE_MEMORY_ALLOCATION);
  EXPECT_EQ(P.Quad(Hob + 24), HEAP + HEAP_SIZE - PEI_PAGE_SIZE);  // after the name GUID
  EXPECT_EQ(P.Quad(Hob + 32), PEI_PAGE_SIZE);
  EXPECT_EQ(P.Word(Hob + 40), 4u);  // the memory type

  // Three more pages do not fit between the HOBs and the free top.
  EXPECT_EQ(P.Call(PeiService::AllocatePages, {4, 3, RAM + 8}).Status, STATUS_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Call(PeiService::AllocatePool, {0x3000, RAM}).Status, STATUS_OUT_OF_RESOURCES);
  // GetHobList gives the PHIT; CreateHob a zeroed HOB of the rounded length.
  ASSERT_EQ(P.Call(PeiService::GetHobList, {RAM + 16}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Word(RAM + 16), HEAP);
  ASSERT_EQ(P.Call(PeiService::CreateHob, {0x0004, 13, RAM + 20}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Word(P.Word(RAM + 20)), uint32_t(0x0004 | 16 << 16));
  EXPECT_EQ(P.Call(PeiService::CreateHob, {0x0004, 4, RAM + 20}).Status, STATUS_INVALID_PARAMETER);
  // SetBootMode keeps the PHIT in step.
  P.Call(PeiService::SetBootMode, {0x20});
  EXPECT_EQ(P.Word(HEAP + PHIT_BOOT_MODE), 0x20u);
}

TEST(HobList, FreePagesKeepsTheAllocationHobsTrue) {
  // Four runs of pages from the top of a 16-page heap: A (1 page, the
  // highest), B (3), C (2), D (1, the lowest); each with its HOB.
  constexpr uint32_t HEAP = 0x100000;
  Phase P;
  P.Memory.Add(HEAP, 0x10000, true, "a larger heap");
  ASSERT_TRUE(P.State.Hobs.Build(P.Memory, HEAP, 0x10000, 0));
  uint64_t Run[4];
  const uint32_t Sizes[4] = {1, 3, 2, 1};
  for (int I = 0; I < 4; ++I) {
    ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, Sizes[I], RAM}).Status, STATUS_SUCCESS);
    Run[I] = P.Quad(RAM);
  }
  const uint64_t A = Run[0], B = Run[1], C = Run[2], D = Run[3], PAGE = PEI_PAGE_SIZE;
  auto Free = [&](uint64_t At, uint32_t Pages) {
    return P.Call(PeiService::FreePages, {uint32_t(At), uint32_t(At >> 32), Pages}).Status;
  };
  // The allocation HOBs of the list, as "base+pages"; unused ones as "-".
  auto Hobs = [&] {
    std::vector<std::string> Out;
    for (uint32_t At = HEAP + HOB_HANDOFF_SIZE; (P.Word(At) & 0xFFFF) != HOB_TYPE_END_OF_HOB_LIST;
         At += P.Word(At) >> 16) {
      const uint16_t Type = uint16_t(P.Word(At));
      if (Type == HOB_TYPE_UNUSED) Out.push_back("-");
      if (Type == HOB_TYPE_MEMORY_ALLOCATION)
        Out.push_back(fmt::format("{:X}+{}", P.Quad(At + 24), P.Quad(At + 32) / PEI_PAGE_SIZE));
    }
    return Out;
  };
  const uint64_t FreeTop = P.Quad(HEAP + PHIT_FREE_MEMORY_TOP);
  EXPECT_EQ(FreeTop, D);

  struct Row {
    const char *What;
    uint64_t At;
    uint32_t Pages, Status;
  } const Refused[] = {
      {"an address off a page", B + 0x800, 1, STATUS_INVALID_PARAMETER},
      {"no pages", B, 0, STATUS_INVALID_PARAMETER},
      {"past 4 GiB", 0xFFFFF000, 2, STATUS_INVALID_PARAMETER},
      {"free memory below the pages", D - PAGE, 1, STATUS_NOT_FOUND},
      {"across two runs", C + PAGE, 2, STATUS_NOT_FOUND},
      {"the heap's own PHIT page", HEAP, 1, STATUS_NOT_FOUND},
  };
  for (const Row &R : Refused) EXPECT_EQ(Free(R.At, R.Pages), R.Status) << R.What;
  const std::vector<std::string> Before = Hobs();
  EXPECT_EQ(Before, (std::vector<std::string>{fmt::format("{:X}+1", A), fmt::format("{:X}+3", B),
                                              fmt::format("{:X}+2", C), fmt::format("{:X}+1", D)}));

  // B's middle page: B keeps its first page, a new HOB its last.
  ASSERT_EQ(Free(B + PAGE, 1), STATUS_SUCCESS);
  EXPECT_EQ(Free(B + PAGE, 1), STATUS_NOT_FOUND);
  // C's upper page, then all of A: shortened, then marked unused.
  ASSERT_EQ(Free(C + PAGE, 1), STATUS_SUCCESS);
  ASSERT_EQ(Free(A, 1), STATUS_SUCCESS);
  EXPECT_EQ(Hobs(), (std::vector<std::string>{"-", fmt::format("{:X}+1", B),
                                              fmt::format("{:X}+1", C), fmt::format("{:X}+1", D),
                                              fmt::format("{:X}+1", B + 2 * PAGE)}));
  // None of that touched the free memory, which ends below D.
  EXPECT_EQ(P.Quad(HEAP + PHIT_FREE_MEMORY_TOP), FreeTop);
  // D, then C's lower page: the free top rises past them and past C's
  // upper page freed before, up to B's first page still in use.
  ASSERT_EQ(Free(D, 1), STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(HEAP + PHIT_FREE_MEMORY_TOP), D + PAGE);
  ASSERT_EQ(Free(C, 1), STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(HEAP + PHIT_FREE_MEMORY_TOP), B);
  // The next allocation takes the pages given back.
  ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, 3, RAM}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(RAM), B - 3 * PAGE);
  // Freeing B's middle page with no room left for the split's second HOB
  // frees nothing.
  while (P.Call(PeiService::AllocatePool, {64, RAM + 8}).Status == STATUS_SUCCESS) {
  }
  ASSERT_EQ(Free(B - 2 * PAGE, 1), STATUS_OUT_OF_RESOURCES);
  EXPECT_EQ(Free(B - 3 * PAGE, 3), STATUS_SUCCESS);
}

TEST(PermanentMemory, InstallRefusalsAndTheSwitch) {
  constexpr uint32_t DRAM = 0x100000, DRAM_SIZE = 0x10000;
  Phase P;
  P.Memory.Add(DRAM, DRAM_SIZE, true, "permanent memory");
  P.State.Memory.BoardBase = DRAM;
  P.State.Memory.BoardSize = DRAM_SIZE;
  // A pool before the install: it moves with the list.
  ASSERT_EQ(P.Call(PeiService::AllocatePool, {10, RAM}).Status, STATUS_SUCCESS);
  const HobListShape Before = P.State.Hobs.Shape(P.Memory);
  EXPECT_EQ(Before.Hobs, 2u);  // the PHIT and the pool
  EXPECT_TRUE(Before.Problem.empty()) << Before.Problem;

  struct Row {
    const char *What;
    uint64_t Begin, Length;
    uint32_t Status;
  } const Rows[] = {
      {"an empty range", DRAM, 0, STATUS_INVALID_PARAMETER},
      {"past 4 GiB", 0xFFFFF000, 0x2000, STATUS_INVALID_PARAMETER},
      {"above 4 GiB", 0x100000000ull, 0x1000, STATUS_INVALID_PARAMETER},
      {"outside the board's memory", 0x200000, 0x1000, STATUS_INVALID_PARAMETER},
      {"running off its end", DRAM + DRAM_SIZE - 0x1000, 0x2000, STATUS_INVALID_PARAMETER},
      {"too small for the HOB list", DRAM, 0x100, STATUS_OUT_OF_RESOURCES},
      {"the board's memory", DRAM, DRAM_SIZE, STATUS_SUCCESS},
      {"a second install", DRAM, 0x1000, STATUS_INVALID_PARAMETER},
  };
  for (const Row &R : Rows) {
    ServiceOutcome O = P.Call(
        PeiService::InstallPeiMemory,
        {uint32_t(R.Begin), uint32_t(R.Begin >> 32), uint32_t(R.Length), uint32_t(R.Length >> 32)});
    EXPECT_EQ(O.Status, R.Status) << R.What << ": " << P.State.Calls.back().Detail;
  }
  EXPECT_EQ(P.State.Memory.InstalledBy, "test");
  EXPECT_FALSE(P.State.Memory.Switched);
  // Until the switch, pages still come from the heap.
  ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, 1, RAM + 8}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(RAM + 8), HEAP + HEAP_SIZE - PEI_PAGE_SIZE);

  MemorySwitch S = SwitchToPermanentMemory(P.State, P.Memory);
  ASSERT_TRUE(S.Problem.empty()) << S.Problem;
  EXPECT_TRUE(P.State.Memory.Switched);
  // The PHIT now heads the list at the bottom of the range and describes it.
  EXPECT_EQ(S.After.Address, DRAM);
  ASSERT_EQ(P.Call(PeiService::GetHobList, {RAM + 16}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Word(RAM + 16), DRAM);
  EXPECT_EQ(P.Word(DRAM) & 0xFFFF, HOB_TYPE_HANDOFF);
  EXPECT_EQ(P.Quad(DRAM + PHIT_MEMORY_BOTTOM), DRAM);
  EXPECT_EQ(P.Quad(DRAM + PHIT_MEMORY_TOP), DRAM + DRAM_SIZE);
  EXPECT_EQ(P.Quad(DRAM + PHIT_FREE_MEMORY_BOTTOM),
            P.Quad(DRAM + PHIT_END_OF_HOB_LIST) + HOB_HEADER_SIZE);
  // Moved in order: PHIT, pool, the range's resource descriptor, the heap
  // page's allocation; then the pool holding the memory PPI's descriptor.
  EXPECT_EQ(S.Before.Hobs, 4u);
  EXPECT_EQ(S.After.Hobs, 5u);
  const uint32_t Resource = DRAM + HOB_HANDOFF_SIZE + 24;
  EXPECT_EQ(P.Word(Resource), uint32_t(HOB_TYPE_RESOURCE_DESCRIPTOR | 48 << 16));
  EXPECT_EQ(P.Word(Resource + 24), RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(P.Quad(Resource + 32), DRAM);
  EXPECT_EQ(P.Quad(Resource + 40), DRAM_SIZE);
  const InstalledPpi *Ppi = P.State.Ppis.Locate(MemoryDiscoveredPpi(), 0);
  ASSERT_NE(Ppi, nullptr);
  EXPECT_EQ(Ppi->Installer, "PEI core");
  EXPECT_EQ(GuidText(MemoryDiscoveredPpi()), "F894643D-C449-42D1-8EA8-85BDD8C65BDE");

  // Pages and pools from permanent memory now, until it runs out.
  ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, 2, RAM + 8}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Quad(RAM + 8), DRAM + DRAM_SIZE - 2 * PEI_PAGE_SIZE);
  ASSERT_EQ(P.Call(PeiService::AllocatePool, {64, RAM}).Status, STATUS_SUCCESS);
  EXPECT_GT(P.Word(RAM), DRAM);
  EXPECT_LT(P.Word(RAM), DRAM + PEI_PAGE_SIZE);
  EXPECT_EQ(P.Call(PeiService::AllocatePages, {4, 14, RAM + 8}).Status, STATUS_OUT_OF_RESOURCES);
  EXPECT_EQ(P.Call(PeiService::AllocatePages, {4, 13, RAM + 8}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.State.Hobs.Shape(P.Memory).Hobs, 8u);
  // A handle that is no PEIM file cannot be shadowed.
  EXPECT_EQ(P.Call(PeiService::RegisterForShadow, {0}, false).Status, STATUS_NOT_FOUND);
  EXPECT_EQ(P.Call(PeiService::RegisterForShadow, {FLASH}, false).Status, STATUS_NOT_FOUND);
}

TEST(PermanentMemory, WhatLivedInTemporaryRamMovesOrIsNamed) {
  constexpr uint32_t DRAM = 0x100000, DRAM_SIZE = 0x40000;
  Phase P;
  P.Memory.Add(DRAM, DRAM_SIZE, true, "permanent memory");
  P.State.Memory.BoardBase = DRAM;
  P.State.Memory.BoardSize = DRAM_SIZE;
  // A PPI whose descriptor, GUID and interface all lie in a pool; one
  // whose descriptor lies on the stack; a notification in flash.
  ASSERT_EQ(P.Call(PeiService::AllocatePool, {36, RAM}).Status, STATUS_SUCCESS);
  const uint32_t Pool = P.Word(RAM);
  P.Descriptor(Pool, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST, A, Pool + 32);
  P.Memory.Load(Pool + 32, {0x2A, 0, 0, 0});
  ASSERT_EQ(P.Call(PeiService::InstallPpi, {Pool}).Status, STATUS_SUCCESS);
  P.Descriptor(RAM + 0x100, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST, B, FLASH);
  ASSERT_EQ(P.Call(PeiService::InstallPpi, {RAM + 0x100}).Status, STATUS_SUCCESS);
  P.Descriptor(FLASH, PPI_FLAG_NOTIFY_CALLBACK | PPI_FLAG_TERMINATE_LIST, B, FLASH + 0x80);
  ASSERT_EQ(P.Call(PeiService::NotifyPpi, {FLASH}).Status, STATUS_SUCCESS);
  // A page of the heap holding a word.
  ASSERT_EQ(P.Call(PeiService::AllocatePages, {4, 1, RAM + 8}).Status, STATUS_SUCCESS);
  const uint32_t Page = uint32_t(P.Quad(RAM + 8));
  P.Memory.Load(Page + 0x10, {0xEF, 0xBE, 0xAD, 0xDE});
  ASSERT_EQ(P.Call(PeiService::InstallPeiMemory, {DRAM, 0, DRAM_SIZE, 0}).Status, STATUS_SUCCESS);

  MemorySwitch S = SwitchToPermanentMemory(P.State, P.Memory);
  ASSERT_TRUE(S.Problem.empty()) << S.Problem;
  Migration M = MigrateTemporaryRam(P.State, P.Memory, {RAM, 0x1000, HEAP, HEAP_SIZE}, S);
  ASSERT_TRUE(M.Problem.empty()) << M.Problem;

  // The pool moved with the list: its PPI is found there, its descriptor's
  // GUID and interface pointers converted with it.
  const InstalledPpi *Moved = P.State.Ppis.Locate(A, 0);
  ASSERT_NE(Moved, nullptr);
  const uint32_t To = Moved->Descriptor.Address;
  EXPECT_EQ(To, Pool - HEAP + DRAM);
  EXPECT_EQ(P.Word(To + 4), To + 16);
  EXPECT_EQ(P.Word(To + 8), To + 32);
  EXPECT_EQ(Moved->Descriptor.Pointer, To + 32);
  EXPECT_EQ(P.Word(Moved->Descriptor.Pointer), 0x2Au);
  P.Memory.Load(RAM + 0x200, std::vector<uint8_t>(A.Bytes.begin(), A.Bytes.end()));
  ASSERT_EQ(P.Call(PeiService::LocatePpi, {RAM + 0x200, 0, RAM + 0x220, RAM + 0x224}).Status,
            STATUS_SUCCESS);
  EXPECT_EQ(P.Word(RAM + 0x220), To);
  EXPECT_EQ(P.Word(RAM + 0x224), To + 32);
  ASSERT_EQ(M.ConvertedCount, 1u);
  EXPECT_EQ(M.Converted[0].From, Pool);
  // The stack's descriptor cannot follow: named, left as it was.
  ASSERT_EQ(M.LeftBehindCount, 1u);
  EXPECT_EQ(M.LeftBehind[0].Name, GuidText(B));
  EXPECT_EQ(M.LeftBehind[0].Where, fmt::format("its descriptor lies at 0x{:08X}", RAM + 0x100));
  EXPECT_EQ(P.State.Ppis.Locate(B, 0)->Descriptor.Address, RAM + 0x100u);

  // The page: copied from the top of permanent memory, its HOB saying so,
  // FreePages knowing it there and no longer in the heap.
  ASSERT_EQ(M.Moved.size(), 2u);
  EXPECT_EQ(M.Moved[1].From, Page);
  const uint32_t NewPage = M.Moved[1].To;
  EXPECT_EQ(NewPage, DRAM + DRAM_SIZE - PEI_PAGE_SIZE);
  EXPECT_EQ(P.Word(NewPage + 0x10), 0xDEADBEEFu);
  EXPECT_EQ(P.State.Hobs.Grants().count(NewPage), 1u);
  EXPECT_EQ(P.Call(PeiService::FreePages, {Page, 0, 1}).Status, STATUS_NOT_FOUND);
  // The stack below it, with the core's page on top, named as the stack.
  EXPECT_EQ(M.StackBase + M.StackSize + CORE_PAGE_SIZE, NewPage);
  EXPECT_EQ(M.CorePage, M.StackBase + M.StackSize);
  bool Named = false;
  for (uint32_t At = DRAM; (P.Word(At) & 0xFFFF) != HOB_TYPE_END_OF_HOB_LIST;
       At += P.Word(At) >> 16) {
    if ((P.Word(At) & 0xFFFF) == HOB_TYPE_MEMORY_ALLOCATION && P.Quad(At + 24) == M.StackBase) {
      Named = P.Word(At + 8) == 0x4ED4BF27 && P.Quad(At + 32) == M.StackSize + CORE_PAGE_SIZE;
    }
  }
  EXPECT_TRUE(Named);
  EXPECT_EQ(P.Call(PeiService::FreePages, {NewPage, 0, 1}).Status, STATUS_SUCCESS);
  // A call still passing the services pointer of temporary RAM is named so.
  P.State.ServicesPointerBefore = SERVICES;
  P.State.ServicesPointer = DRAM + 0x10;
  ServiceOutcome Stale = P.Call(PeiService::GetBootMode, {RAM});
  ASSERT_TRUE(Stale.Fault);
  EXPECT_EQ(*Stale.Fault, fmt::format("GetBootMode: called with PeiServices 0x{:08X}, the pointer "
                                      "of temporary RAM; since the switch to permanent memory it "
                                      "is 0x{:08X}",
                                      SERVICES, DRAM + 0x10));
}

TEST(PermanentMemory, ARangeWithoutRoomForTheStackStopsTheMove) {
  constexpr uint32_t DRAM = 0x100000, DRAM_SIZE = 0x10000;
  Phase P;
  P.Memory.Add(DRAM, DRAM_SIZE, true, "permanent memory");
  P.State.Memory.BoardBase = DRAM;
  P.State.Memory.BoardSize = DRAM_SIZE;
  ASSERT_EQ(P.Call(PeiService::InstallPeiMemory, {DRAM, 0, DRAM_SIZE, 0}).Status, STATUS_SUCCESS);
  MemorySwitch S = SwitchToPermanentMemory(P.State, P.Memory);
  ASSERT_TRUE(S.Problem.empty()) << S.Problem;
  Migration M = MigrateTemporaryRam(P.State, P.Memory, {RAM, 0x1000, HEAP, HEAP_SIZE}, S);
  EXPECT_EQ(M.Problem, fmt::format("no {} free pages in permanent memory for the stack and the "
                                   "core's data",
                                   CORE_STACK_PAGES));
}

TEST(PermanentMemory, AListTheModulesSpoiltIsReportedNotWalkedOrMoved) {
  Phase P;
  ASSERT_EQ(P.Call(PeiService::CreateHob, {0x0004, 16, RAM}).Status, STATUS_SUCCESS);
  // A HOB of length 0 would lead the walk nowhere.
  P.Memory.Load(P.Word(RAM) + 2, {0, 0});
  HobListShape S = P.State.Hobs.Shape(P.Memory);
  EXPECT_EQ(S.Problem, fmt::format("the HOB at 0x{:08X} is 0 bytes long", P.Word(RAM)));
  // An end of the list outside its region: neither walked nor moved.
  P.Memory.Load(HEAP + PHIT_END_OF_HOB_LIST, {0, 0, 0, 0x40, 0, 0, 0, 0});
  EXPECT_FALSE(P.State.Hobs.Shape(P.Memory).Problem.empty());
  std::string Problem;
  EXPECT_FALSE(P.State.Hobs.MoveTo(P.Memory, RAM, 0x1000, Problem));
  EXPECT_NE(Problem.find("outside the list's region"), std::string::npos) << Problem;
}

TEST(PeiServices, InstallLocateReinstallAndNotify) {
  Phase P;
  constexpr uint32_t D1 = FLASH, D2 = FLASH + 0x40, N1 = FLASH + 0x80;
  P.Descriptor(D1, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST, A, 0x1234);
  P.Descriptor(D2, PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST, A, 0x5678);
  P.Descriptor(N1, PPI_FLAG_NOTIFY_CALLBACK | PPI_FLAG_TERMINATE_LIST, A, 0xCA11BAC4);

  // LocatePpi before the install, then a notification registered.
  EXPECT_EQ(P.Call(PeiService::LocatePpi, {D1 + 16, 0, 0, RAM}).Status, STATUS_NOT_FOUND);
  ServiceOutcome Notify = P.Call(PeiService::NotifyPpi, {N1});
  EXPECT_EQ(Notify.Status, STATUS_SUCCESS);
  EXPECT_TRUE(Notify.Callbacks.empty());
  // The install asks for the callback with the descriptor and the PPI.
  ServiceOutcome Install = P.Call(PeiService::InstallPpi, {D1});
  ASSERT_EQ(Install.Status, STATUS_SUCCESS);
  ASSERT_EQ(Install.Callbacks.size(), 1u);
  EXPECT_EQ(Install.Callbacks[0].Function, 0xCA11BAC4u);
  EXPECT_EQ(Install.Callbacks[0].Descriptor, N1);
  EXPECT_EQ(Install.Callbacks[0].Ppi, 0x1234u);
  // Located: the interface and the descriptor.
  ASSERT_EQ(P.Call(PeiService::LocatePpi, {D1 + 16, 0, RAM + 4, RAM}).Status, STATUS_SUCCESS);
  EXPECT_EQ(P.Word(RAM), 0x1234u);
  EXPECT_EQ(P.Word(RAM + 4), D1);
  EXPECT_EQ(P.Call(PeiService::LocatePpi, {D1 + 16, 1, 0, RAM}).Status, STATUS_NOT_FOUND);
  // Reinstalled: the new interface is found and the callback runs again.
  EXPECT_EQ(P.Call(PeiService::ReInstallPpi, {D2, D2}).Status, STATUS_NOT_FOUND);
  ServiceOutcome Re = P.Call(PeiService::ReInstallPpi, {D1, D2});
  ASSERT_EQ(Re.Status, STATUS_SUCCESS);
  EXPECT_EQ(Re.Callbacks.size(), 1u);
  P.Call(PeiService::LocatePpi, {D1 + 16, 0, 0, RAM});
  EXPECT_EQ(P.Word(RAM), 0x5678u);
  // A callback registered after the install runs at once.
  EXPECT_EQ(P.Call(PeiService::NotifyPpi, {N1}).Callbacks.size(), 1u);
  EXPECT_EQ(P.State.Ppis.Installed().at(0).Installer, "test");
}

TEST(PeiServices, RefusalsUnsupportedServicesAndFaults) {
  Phase P;
  P.Descriptor(FLASH, PPI_FLAG_TERMINATE_LIST, A, 1);  // not a PPI
  P.Descriptor(FLASH + 0x40, PPI_FLAG_PPI, A, 1);      // no end in sight:
  P.Descriptor(FLASH + 0x4C, PPI_FLAG_PPI, A, 1);      // (GUIDs overlap the
  EXPECT_EQ(P.Call(PeiService::InstallPpi, {FLASH}).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(P.Call(PeiService::InstallPpi, {0x90000}).Status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(P.Call(PeiService::NotifyPpi, {FLASH + 0x40}).Status, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(P.State.Ppis.Installed().empty());

  // An entry that is no function (the CpuIo PPI's pointer) is not served.
  ServiceOutcome Io = P.Call(PeiService::CpuIo, {}, false);
  EXPECT_EQ(Io.Status, STATUS_UNSUPPORTED);
  EXPECT_TRUE(Io.Unsupported);
  EXPECT_EQ(P.State.Unsupported, std::vector<std::string>{"CpuIo (table entry 18) by test"});

  // Wrong PeiServices, an output pointer into flash, a copy to nowhere.
  ServiceOutcome Wrong =
      CallService(P.State, P.Memory, uint32_t(PeiService::GetBootMode),
                  [](uint32_t N) -> std::optional<uint32_t> { return N == 0 ? 0x1000 : RAM; });
  ASSERT_TRUE(Wrong.Fault);
  EXPECT_NE(Wrong.Fault->find("PeiServices 0x00001000"), std::string::npos) << *Wrong.Fault;
  ServiceOutcome Flash = P.Call(PeiService::GetBootMode, {FLASH});
  ASSERT_TRUE(Flash.Fault);
  EXPECT_NE(Flash.Fault->find("not writable memory (flash)"), std::string::npos) << *Flash.Fault;
  EXPECT_TRUE(P.Call(PeiService::CopyMem, {FLASH, RAM, 4}, false).Fault);

  // CopyMem and SetMem take no PeiServices.
  EXPECT_FALSE(P.Call(PeiService::SetMem, {RAM, 8, 0xAB}, false).Fault);
  EXPECT_FALSE(P.Call(PeiService::CopyMem, {RAM + 8, RAM, 8}, false).Fault);
  EXPECT_EQ(P.Word(RAM + 12), 0xABABABABu);
  // ResetSystem stops the run and names who asked.
  EXPECT_TRUE(P.Call(PeiService::ResetSystem, {}).Stop);
  EXPECT_EQ(P.State.ResetBy, "test");
  // ReportStatusCode is recorded with its caller.
  P.Memory.Load(RAM + 0x100, std::vector<uint8_t>(B.Bytes.begin(), B.Bytes.end()));
  P.Call(PeiService::ReportStatusCode, {0x01, 0x03051001, 0, RAM + 0x100, 0});
  ASSERT_EQ(P.State.StatusCodes.size(), 1u);
  EXPECT_EQ(P.State.StatusCodes[0].Value, 0x03051001u);
  EXPECT_EQ(P.State.StatusCodes[0].CallerId, GuidText(B));
}

TEST(PeiServices, TableLayout) {
  EXPECT_EQ(ServiceOffset(PeiService::InstallPpi), 24u);
  EXPECT_EQ(ServiceOffset(PeiService::ReportStatusCode), 24u + 16 * 4);
  EXPECT_EQ(ServiceOffset(PeiService::FreePages) + 4, PEI_SERVICES_TABLE_SIZE);
  EXPECT_STREQ(ServiceInfo(16).Name, "ReportStatusCode");
  EXPECT_FALSE(ServiceInfo(uint32_t(PeiService::CpuIo)).Modelled);
  EXPECT_FALSE(ServiceInfo(40).Modelled);
}

TEST(Dispatcher, OrderFollowsTheDepexAndAHangStopsThePhase) {
  std::vector<PeimFile> Files(4);
  Files[0].UiName = "consumer";
  Files[0].Depex = Cat({Push(A), V{DEPEX_END}});
  Files[1].UiName = "plain";  // no depex: always
  Files[2].UiName = "producer";
  Files[2].Depex = V{DEPEX_TRUE, DEPEX_END};
  Files[3].UiName = "never";
  Files[3].Depex = Cat({Push(B), V{DEPEX_END}});
  bool HaveA = false;
  std::vector<std::string> Ran;
  auto Installed = [&](const Guid &G) { return G == A && HaveA; };
  DispatchResult R = Dispatch(Files, Installed, [&](const PeimFile &F) {
    Ran.push_back(F.UiName);
    if (F.UiName == "producer") HaveA = true;
    return EntryRun{};
  });
  EXPECT_EQ(Ran, (std::vector<std::string>{"plain", "producer", "consumer"}));
  EXPECT_EQ(R.Steps.at(2).Pass, 2u);
  ASSERT_EQ(R.NotDispatched.size(), 1u);
  EXPECT_EQ(R.NotDispatched[0].second, "its dependency waits for PPI " + GuidText(B));
  EXPECT_FALSE(R.Stopped);

  // The same with producer hanging: nothing after it runs.
  HaveA = false;
  Ran.clear();
  R = Dispatch(Files, Installed, [&](const PeimFile &F) {
    Ran.push_back(F.UiName);
    EntryRun E;
    if (F.UiName == "producer") E.How = EntryRun::End::Hung;
    return E;
  });
  EXPECT_EQ(Ran, (std::vector<std::string>{"plain", "producer"}));
  EXPECT_TRUE(R.Stopped);
  EXPECT_EQ(R.NotDispatched.size(), 2u);
}

TEST(UserDevices, SpecsPostCodesAndTheUartTransmitPath) {
  EXPECT_THROW(PortDevices({{0x3F8, PortRole::Uart}, {0x3FD, PortRole::Log}}), Error);

  PortDevices D({{0x80, PortRole::Post}, {0x3F8, PortRole::Uart}, {0x61, PortRole::Ignore}});
  EXPECT_TRUE(D.Out(0x80, 1, 0x42, 10, "hello"));
  EXPECT_FALSE(D.Out(0x80, 2, 0x4243, 11, "hello"));  // a latch of one byte
  EXPECT_EQ(D.In(0x3FD, 1, 12, "hello"), 0x60u);      // always ready to send
  for (char C : std::string("hi\r\n")) D.Out(0x3F8, 1, uint8_t(C), 13, "hello");
  D.Out(0x3FB, 1, 0x80, 14, "hello");  // DLAB: the base is the divisor now
  D.Out(0x3F8, 1, 0x01, 15, "hello");
  D.Out(0x3FB, 1, 0x03, 16, "hello");
  D.Out(0x3F8, 1, '!', 17, "hello");
  EXPECT_EQ(D.UartText(), "hi\r\n!");
  EXPECT_EQ(D.PostCodes(), std::vector<uint8_t>{0x42});
  EXPECT_EQ(D.In(0x61, 1, 18, "x"), 0xFFu);
  EXPECT_FALSE(D.In(0x70, 1, 18, "x"));
  EXPECT_FALSE(D.Claims(0x400));
}

// A module sending text for ever: the log and the UART's text stop at their
// limits, the rest counted.
TEST(UserDevices, TheLogAndTheUartTextStopAtTheirLimits) {
  PortDevices D({{0x3F8, PortRole::Uart}});
  const size_t Sent = UART_TEXT_LIMIT + 5;
  for (size_t I = 0; I < Sent; ++I) D.Out(0x3F8, 1, 'a' + I % 26, I, "m");
  EXPECT_EQ(D.Events().size(), DEVICE_LOG_LIMIT);
  EXPECT_EQ(D.RecordsLeftOut(), Sent - DEVICE_LOG_LIMIT);
  EXPECT_EQ(D.UartText().size(), UART_TEXT_LIMIT);
  EXPECT_EQ(D.UartLeftOut(), 5u);
  EXPECT_EQ(D.UartText().substr(0, 3), "abc");
}

// What the dispatcher takes from a volume: PEIMs and combined PEIM/drivers
// (they run in PEI too), nothing else that holds an image.
TEST(FindPeims, TakesPeimsAndCombinedPeimDriversOnly) {
  const uint32_t Base = 0xFFFFE000, FirstFile = Base + 0x48;
  const struct {
    uint8_t Type;
    bool Taken;
  } Rows[] = {{FV_FILETYPE_PEIM, true},
              {FV_FILETYPE_COMBINED_PEIM_DRIVER, true},
              {FV_FILETYPE_DRIVER, false},
              {FV_FILETYPE_FREEFORM, false}};
  for (const auto &R : Rows) {
    SCOPED_TRACE(int(R.Type));
    std::vector<uint8_t> File =
        test::FixturePeimFile(GuidFromText("6A1B2C3D-4E5F-4071-8293-A4B5C6D7E801"), "Either",
                              test::MakeTinyPe(3), FirstFile, true);
    // The type, and the header checksum that covers it.
    File[16] = uint8_t(File[16] + File[18] - R.Type);
    File[18] = R.Type;
    const std::vector<PeimFile> Found =
        FindPeims(BuildFirmwareVolume({File}, nullptr), Base, "volume.fv");
    ASSERT_EQ(Found.size(), R.Taken ? 1u : 0u);
    if (R.Taken) EXPECT_EQ(Found[0].FileType, R.Type);
  }
}

// The index by GUID answers as the install order does: the instances of one
// GUID in order among others, a reinstall that changes the GUID moving the
// PPI to the other's list at its place, and a full table refusing more.
TEST(PpiDatabase, IndexKeepsInstallOrderThroughReinstallsAndStopsWhenFull) {
  PpiDatabase Db;
  auto D = [](uint32_t Address, const Guid &G) {
    return PpiDescriptor{Address, PPI_FLAG_PPI, G, Address + 1};
  };
  ASSERT_TRUE(Db.Install(D(0x100, A), "one"));
  ASSERT_TRUE(Db.Install(D(0x200, B), "two"));
  ASSERT_TRUE(Db.Install(D(0x300, A), "three"));
  ASSERT_TRUE(Db.Install(D(0x400, B), "four"));
  EXPECT_EQ(Db.Locate(A, 1)->Installer, "three");
  EXPECT_EQ(Db.Locate(B, 1)->Installer, "four");
  EXPECT_EQ(Db.Locate(A, 2), nullptr);
  // The PPI at 0x300 becomes a B: between two and four, no longer an A.
  ASSERT_TRUE(Db.Reinstall(0x300, D(0x500, B), "five"));
  EXPECT_EQ(Db.Locate(A, 1), nullptr);
  EXPECT_EQ(Db.Locate(B, 0)->Installer, "two");
  EXPECT_EQ(Db.Locate(B, 1)->Installer, "five");
  EXPECT_EQ(Db.Locate(B, 2)->Installer, "four");
  EXPECT_FALSE(Db.Reinstall(0x300, D(0x600, A), "six"));
  ASSERT_TRUE(Db.Reinstall(0x500, D(0x300, A), "back"));
  EXPECT_EQ(Db.Locate(A, 1)->Installer, "back");

  while (!Db.Full()) ASSERT_TRUE(Db.Install(D(0x700, A), "more"));
  EXPECT_EQ(Db.Installed().size(), PPI_LIMIT);
  EXPECT_FALSE(Db.Install(D(0x800, B), "over"));
  EXPECT_EQ(Db.Locate(B, 2), nullptr);
  EXPECT_EQ(Db.Locate(A, uint32_t(PPI_LIMIT - 3))->Installer, "more");
}

}  // namespace
}  // namespace pulsetrail::emu
