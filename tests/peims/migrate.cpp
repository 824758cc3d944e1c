// Test PEIM written from the PEI declarations alone (pi_types.h): leaves
// things in temporary RAM and finds them again once permanent memory is in
// use. Before it installs 16 MiB at 16 MiB it takes a pool holding a PPI
// (its descriptor, GUID and interface all in the pool) and installs that
// PPI, takes a page and marks it, and registers for the memory-discovered
// notification. The notification, run after the switch, finds its stack,
// the services pointer below the IDT and the HOB list in permanent memory;
// the pool, read back through the HOB list, still holding the PPI with its
// pointers following it there, and LocatePpi handing out that descriptor;
// the marked page moved, its HOB saying so, and FreePages taking it back;
// and its stack inside the HOB that names the stack. Each returns
// EFI_SUCCESS when all of that holds, otherwise CHECK_FAILED + the number
// of the first check that failed.
#include "tests/peims/checks.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS MEMORY_BASE = 0x01000000;
constexpr UINT64 MEMORY_LENGTH = 0x01000000;
constexpr UINT32 MARK = 0x4D494752;  // "RGIM"
constexpr UINT32 ANSWER = 0x600DF00D;
constexpr EFI_GUID MOVED_PPI = {
    0x3C9A5E71, 0x0B24, 0x4D68, {0x9F, 0x13, 0x6E, 0x2A, 0x84, 0xC0, 0x57, 0xD9}};
constexpr EFI_GUID STACK_HOB = {
    0x4ED4BF27, 0x4092, 0x42E9, {0x80, 0x7D, 0x52, 0x7B, 0x1D, 0x00, 0xC9, 0xBD}};

// The pool: a PPI descriptor, the PPI's GUID, its interface and the mark.
struct MovedPool {
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  UINT32 Pad;
  EFI_GUID Name;
  UINT32 Interface;
  UINT32 Mark;
};

bool Inside(UINT64 Address) {
  return Address >= MEMORY_BASE && Address < MEMORY_BASE + MEMORY_LENGTH;
}
bool Inside(const volatile VOID *P) { return Inside(reinterpret_cast<UINTN>(P)); }

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A), *Y = reinterpret_cast<const UINT8 *>(&B);
  for (int I = 0; I < 16; ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

EFI_STATUS EFIAPI MemoryDiscovered(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *,
                                   VOID *) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  PS Services = const_cast<PS>(PeiServices);
  Checks C(20);
  volatile UINT32 Here = 0;
  C.Expect(Inside(&Here));                  // 20: the stack
  C.Expect(Inside(PeiServices));            // 21
  C.Expect(ServicesFromIdt() == Services);  // 22
  VOID *List = nullptr;
  S->GetHobList(Services, &List);
  C.Expect(Inside(List));  // 23
  const MovedPool *Pool = nullptr;
  const EFI_HOB_MEMORY_ALLOCATION *Page = nullptr, *Stack = nullptr;
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(List);
  for (UINT32 N = 0; N < 1000 && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; ++N) {
    const auto *Data = reinterpret_cast<const MovedPool *>(Hob + 1);
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_POOL && Data->Mark == MARK) Pool = Data;
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      const auto *A = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(Hob);
      const EFI_PHYSICAL_ADDRESS Base = A->AllocDescriptor.MemoryBaseAddress;
      if (SameGuid(A->AllocDescriptor.Name, STACK_HOB)) Stack = A;
      if (Inside(Base) && *reinterpret_cast<const UINT32 *>(static_cast<UINTN>(Base)) == MARK) {
        Page = A;
      }
    }
    Hob = NextHob(Hob);
  }
  // The pool read back where the list now is, its PPI's pointers with it.
  C.Expect(Pool != nullptr && Inside(Pool));  // 24
  C.Expect(Pool != nullptr && Pool->Descriptor.Guid == &Pool->Name &&
           Pool->Descriptor.Ppi == &Pool->Interface && Pool->Interface == ANSWER &&
           SameGuid(Pool->Name, MOVED_PPI));  // 25
  EFI_PEI_PPI_DESCRIPTOR *Found = nullptr;
  VOID *Ppi = nullptr;
  C.Expect(S->LocatePpi(Services, &MOVED_PPI, 0, &Found, &Ppi) == EFI_SUCCESS && Pool != nullptr &&
           Found == &Pool->Descriptor && Ppi == &Pool->Interface);  // 26
  // The page moved and is still a module's to free.
  C.Expect(Page != nullptr && Page->AllocDescriptor.MemoryLength == 0x1000);  // 27
  C.Expect(Page != nullptr && S->FreePages(Services, Page->AllocDescriptor.MemoryBaseAddress, 1) ==
                                  EFI_SUCCESS);  // 28
  // The stack this runs on is the one the HOB list names.
  const UINTN At = reinterpret_cast<UINTN>(&Here);
  C.Expect(Stack != nullptr && At >= Stack->AllocDescriptor.MemoryBaseAddress &&
           At - Stack->AllocDescriptor.MemoryBaseAddress <
               Stack->AllocDescriptor.MemoryLength);  // 29
  return C.Failed;
}

const EFI_PEI_NOTIFY_DESCRIPTOR ON_MEMORY = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID), MemoryDiscovered};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  Checks C(1);
  VOID *Buffer = nullptr;
  C.Expect(S->AllocatePool(PeiServices, sizeof(MovedPool), &Buffer) == EFI_SUCCESS &&
           !Inside(Buffer));  // 1
  if (Buffer == nullptr) return C.Failed;
  auto *Pool = static_cast<MovedPool *>(Buffer);
  Pool->Name = MOVED_PPI;
  Pool->Interface = ANSWER;
  Pool->Mark = MARK;
  Pool->Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                      &Pool->Name, &Pool->Interface};
  C.Expect(S->InstallPpi(PeiServices, &Pool->Descriptor) == EFI_SUCCESS);  // 2
  EFI_PHYSICAL_ADDRESS Page = 0;
  C.Expect(S->AllocatePages(PeiServices, EfiBootServicesData, 1, &Page) == EFI_SUCCESS &&
           !Inside(Page));  // 3
  if (Page != 0) *reinterpret_cast<UINT32 *>(static_cast<UINTN>(Page)) = MARK;
  C.Expect(S->NotifyPpi(PeiServices, &ON_MEMORY) == EFI_SUCCESS);                         // 4
  C.Expect(S->InstallPeiMemory(PeiServices, MEMORY_BASE, MEMORY_LENGTH) == EFI_SUCCESS);  // 5
  volatile UINT32 Here = 0;
  C.Expect(!Inside(&Here));  // 6: until it returns, the stack is temporary RAM
  return C.Failed;
}
