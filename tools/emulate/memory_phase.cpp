#include "tools/emulate/memory_phase.h"

#include <algorithm>

#include <fmt/core.h>

#include "tools/common/error.h"
#include "tools/emulate/peim_image.h"
#include "tools/image/bytes.h"
#include "tools/image/depex.h"
#include "tools/image/te.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t MEMORY_TYPE_BOOT_SERVICES_CODE = 3;
constexpr uint32_t MEMORY_TYPE_BOOT_SERVICES_DATA = 4;
// The name of the memory-allocation HOB that describes the stack.
const char *const STACK_HOB_GUID = "4ED4BF27-4092-42E9-807D-527B1D00C9BD";

// Pages for Bytes bytes from permanent memory, zeroed; 0 when refused.
uint32_t Pages(PeiPhase &Phase, GuestMemory &Memory, uint64_t Bytes, std::string &Problem) {
  const uint64_t Count = AlignUp(Bytes, PEI_PAGE_SIZE) / PEI_PAGE_SIZE;
  HobAllocation A =
      Phase.Hobs.AllocatePages(Memory, MEMORY_TYPE_BOOT_SERVICES_CODE, uint32_t(Count));
  if (A.Status != STATUS_SUCCESS) {
    Problem = fmt::format("no {} free page(s) in permanent memory for its copy", Count);
    return 0;
  }
  std::vector<uint8_t> Zero(Count * PEI_PAGE_SIZE, 0);
  if (!Memory.Write(A.Address, Zero.data(), uint32_t(Zero.size()))) {
    Problem = fmt::format("the pages at 0x{:08X} are not writable", A.Address);
    return 0;
  }
  return A.Address;
}

ShadowCopy CopyTe(const FlashModule &Mod, PeiPhase &Phase, GuestMemory &Memory) {
  ShadowCopy C;
  const PeimFile &F = Mod.File;
  auto Bytes = Memory.Bytes(F.ImageAddress, F.ImageSize);
  if (!Bytes) {
    C.Problem = fmt::format("its image at 0x{:08X} is not readable", F.ImageAddress);
    return C;
  }
  TeImage Te = ReadTe(*Bytes, Mod.Image.Path);
  const uint32_t HeaderOffset = Te.Header.StrippedSize > TE_HEADER_SIZE
                                    ? uint32_t(Te.Header.StrippedSize - TE_HEADER_SIZE)
                                    : 0;
  const uint64_t Span = std::max<uint64_t>(Te.ImageSpan(), HeaderOffset + Te.Bytes.size());
  const uint32_t Start = Pages(Phase, Memory, Span, C.Problem);
  if (Start == 0) return C;
  // The image base on a page, so that any section alignment up to a page
  // holds; the header sits where the stripped headers ended.
  const uint32_t Header = Start + HeaderOffset;
  if (Te.Header.BaseRelocation.Size == 0 &&
      ImageBaseForHeaderAt(Header, Te.Header.StrippedSize) != Te.Header.ImageBase) {
    C.Problem = "its image has no base relocations, so it runs only where it was linked";
    return C;
  }
  RebaseTe(Te, Header, PEI_PAGE_SIZE, Mod.Image.Path);
  if (!Memory.Write(Header, Te.Bytes.data(), uint32_t(Te.Bytes.size()))) {
    C.Problem = fmt::format("its copy at 0x{:08X} could not be written", Header);
    return C;
  }
  LoadedImage &I = C.Image;
  I.Path = Mod.File.Label() + " (shadowed)";
  I.Bytes = std::move(Te.Bytes);
  I.Bytes.resize(Span - HeaderOffset, 0);
  I.LoadAddress = I.PackedAddress = Header;
  I.ImageBase = uint32_t(Te.Header.ImageBase);
  I.EntryRva = Te.Header.AddressOfEntryPoint;
  I.Sections = Mod.Image.Sections;
  I.Symbols = Mod.Image.Symbols;
  return C;
}

ShadowCopy CopyPe32(const FlashModule &Mod, PeiPhase &Phase, GuestMemory &Memory) {
  ShadowCopy C;
  // The PE32 file as it lies in its section, standing for its volume.
  PeimFile F = Mod.File;
  auto File = Memory.Bytes(F.ImageAddress, F.ImageSize);
  if (!File) {
    C.Problem = fmt::format("its image at 0x{:08X} is not readable", F.ImageAddress);
    return C;
  }
  F.VolumeBase = F.ImageAddress;
  const Pe32Extent E = Pe32ExtentOf(F, *File);
  const uint32_t Alignment = std::max<uint32_t>(E.Alignment, 1);
  const uint32_t Start = Pages(Phase, Memory, uint64_t(E.Size) + Alignment, C.Problem);
  if (Start == 0) return C;
  const uint32_t At = uint32_t(AlignUp(Start, Alignment));
  C.Image = Pe32Loaded(F, *File, At);
  if (!Memory.Write(At, C.Image.Bytes.data(), uint32_t(C.Image.Bytes.size()))) {
    C.Problem = fmt::format("its copy at 0x{:08X} could not be written", At);
    return C;
  }
  C.Image.Path = Mod.File.Label() + " (shadowed)";
  C.Image.Symbols = Mod.Image.Symbols;
  return C;
}

}  // namespace

const Guid &MemoryDiscoveredPpi() {
  static const Guid G = *KnownPpiByName("EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI");
  return G;
}

MemorySwitch SwitchToPermanentMemory(PeiPhase &Phase, GuestMemory &Memory) {
  PermanentMemory &Mem = Phase.Memory;
  MemorySwitch S;
  S.InstalledBy = Mem.InstalledBy;
  S.Base = Mem.Base;
  S.Length = Mem.Length;
  S.Before = Phase.Hobs.Shape(Memory);
  const uint64_t Bottom = AlignUp(Mem.Base, 8);
  if (!Phase.Hobs.MoveTo(Memory, uint32_t(Bottom), Mem.Base + Mem.Length - Bottom, S.Problem)) {
    return S;
  }
  // The core's descriptor of the PPI, and its GUID, in a pool of the list.
  HobAllocation Pool = Phase.Hobs.AllocatePool(Memory, PPI_DESCRIPTOR_SIZE + 16);
  const Guid &Name = MemoryDiscoveredPpi();
  const uint32_t Descriptor[3] = {PPI_FLAG_PPI | PPI_FLAG_TERMINATE_LIST,
                                  Pool.Address + PPI_DESCRIPTOR_SIZE, 0};
  if (Pool.Status != STATUS_SUCCESS ||
      !Memory.Write(Pool.Address, Descriptor, PPI_DESCRIPTOR_SIZE) ||
      !Memory.Write(Pool.Address + PPI_DESCRIPTOR_SIZE, Name.Bytes.data(), 16)) {
    S.Problem = "no room in permanent memory for the memory-discovered PPI's descriptor";
    return S;
  }
  if (!Phase.Ppis.Install({Pool.Address, Descriptor[0], Name, 0}, "PEI core")) {
    S.Problem = fmt::format(
        "the PPI table is full ({} PPIs): the memory-discovered PPI is not "
        "installed",
        PPI_LIMIT);
    return S;
  }
  S.PpiDescriptor = Pool.Address;
  Mem.Switched = true;
  S.After = Phase.Hobs.Shape(Memory);
  return S;
}

Migration MigrateTemporaryRam(PeiPhase &Phase, GuestMemory &Memory, const TemporaryRam &From,
                              const MemorySwitch &Switch) {
  Migration M;
  M.From = From;
  M.Moved.push_back(
      {Switch.Before.Address, Switch.After.Address, Switch.Before.Bytes, "the HOB list"});
  std::vector<MovedRange> Pages = Phase.Hobs.MovePages(
      Memory, From.HeapBase, uint64_t(From.HeapBase) + From.HeapSize, M.Problem);
  for (MovedRange &P : Pages) {
    P.What = fmt::format("{} page(s) a module was given", P.Bytes / PEI_PAGE_SIZE);
    M.Moved.push_back(P);
  }
  if (!M.Problem.empty()) return M;
  const Guid StackName = GuidFromText(STACK_HOB_GUID);
  HobAllocation Stack = Phase.Hobs.AllocatePages(Memory, MEMORY_TYPE_BOOT_SERVICES_DATA,
                                                 CORE_STACK_PAGES, false, &StackName);
  if (Stack.Status != STATUS_SUCCESS) {
    M.Problem = fmt::format(
        "no {} free pages in permanent memory for the stack and the core's data", CORE_STACK_PAGES);
    return M;
  }
  M.StackBase = Stack.Address;
  M.StackSize = PERMANENT_STACK_SIZE;
  M.CorePage = Stack.Address + PERMANENT_STACK_SIZE;

  auto Convert = [&](uint32_t A) {
    for (const MovedRange &R : M.Moved) {
      if (A >= R.From && A - R.From < R.Bytes) return A - R.From + R.To;
    }
    return A;
  };
  auto Temporary = [&](uint32_t A) {
    return (A >= From.StackBase && A - From.StackBase < From.StackSize) ||
           (A >= From.HeapBase && A - From.HeapBase < From.HeapSize);
  };
  auto Keep = [](std::vector<MovedPpi> &List, size_t &Count, MovedPpi P) {
    if (List.size() < MIGRATION_LIST_LIMIT) List.push_back(std::move(P));
    ++Count;
  };
  std::map<uint32_t, std::string> Owners;
  for (const InstalledPpi &P : Phase.Ppis.Installed()) Owners[P.Descriptor.Address] = P.Installer;
  for (const Notification &N : Phase.Ppis.Notifications()) {
    Owners[N.Descriptor.Address] = N.Registrant;
  }
  Phase.Ppis.Relocate([&](PpiDescriptor &D, bool IsNotification) {
    MovedPpi P{GuidText(D.Name), IsNotification,     Owners[D.Address],
               D.Address,        Convert(D.Address), ""};
    const uint32_t OldPointer = D.Pointer;
    D.Address = P.To;
    D.Pointer = Convert(D.Pointer);
    // The descriptor as it lies now: its GUID and interface pointers follow
    // what they point at.
    uint32_t Raw[3] = {};
    bool Changed = P.To != P.From || D.Pointer != OldPointer;
    if (Memory.Read(D.Address, Raw, sizeof Raw)) {
      const uint32_t Fields[2] = {Convert(Raw[1]), Convert(Raw[2])};
      if (Fields[0] != Raw[1] || Fields[1] != Raw[2]) {
        Changed = true;
        if (!Memory.Write(D.Address + 4, Fields, sizeof Fields)) {
          P.Where = fmt::format("its descriptor at 0x{:08X} could not be rewritten", D.Address);
        }
        Raw[1] = Fields[0];
        Raw[2] = Fields[1];
      }
    }
    if (P.Where.empty()) {
      const char *Kind = IsNotification ? "notify function" : "interface";
      if (Temporary(D.Address)) {
        P.Where = fmt::format("its descriptor lies at 0x{:08X}", D.Address);
      } else if (Temporary(Raw[1])) {
        P.Where = fmt::format("its GUID pointer is 0x{:08X}", Raw[1]);
      } else if (Temporary(D.Pointer)) {
        P.Where = fmt::format("its {} pointer is 0x{:08X}", Kind, D.Pointer);
      }
    }
    if (!P.Where.empty()) {
      Keep(M.LeftBehind, M.LeftBehindCount, P);
    } else if (Changed) {
      Keep(M.Converted, M.ConvertedCount, P);
    }
  });
  return M;
}

ShadowCopy CopyToPermanentMemory(const FlashModule &Module, PeiPhase &Phase, GuestMemory &Memory) {
  try {
    return Module.File.ImageForm == PeimFile::Form::Te ? CopyTe(Module, Phase, Memory)
                                                       : CopyPe32(Module, Phase, Memory);
  } catch (const Error &E) {
    ShadowCopy C;
    C.Problem = E.what();
    return C;
  }
}

}  // namespace pulsetrail::emu
