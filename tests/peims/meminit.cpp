// Test PEIM written from the PEI declarations alone (pi_types.h): the
// memory-init module of a small board. It registers for the
// memory-discovered notification, is refused the installs the declarations
// refuse (an empty range, one the board does not have, a second install),
// installs 16 MiB at 16 MiB, and finds the memory not yet in use before it
// returns. Its notification, run once the switch is made, checks the HOB
// list there: the PHIT describing the installed range, a resource
// descriptor of it, and pools from it. Each returns EFI_SUCCESS when all of
// that holds, otherwise CHECK_FAILED + the number of the first check that
// failed.
#include "tests/peims/checks.h"

namespace {

constexpr EFI_PHYSICAL_ADDRESS MEMORY_BASE = 0x01000000;
constexpr UINT64 MEMORY_LENGTH = 0x01000000;

bool Inside(UINT64 Address) {
  return Address >= MEMORY_BASE && Address < MEMORY_BASE + MEMORY_LENGTH;
}

EFI_STATUS EFIAPI MemoryDiscovered(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *,
                                   VOID *) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  PS Services = const_cast<PS>(PeiServices);
  Checks C(20);
  VOID *List = nullptr;
  S->GetHobList(Services, &List);
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  C.Expect(Inside(reinterpret_cast<UINTN>(List)));                  // 20
  C.Expect(Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF);           // 21
  C.Expect(Phit->EfiMemoryBottom == MEMORY_BASE);                   // 22
  C.Expect(Phit->EfiMemoryTop == MEMORY_BASE + MEMORY_LENGTH);      // 23
  C.Expect(Phit->EfiFreeMemoryBottom > Phit->EfiEndOfHobList);      // 24
  C.Expect(Phit->EfiFreeMemoryTop <= MEMORY_BASE + MEMORY_LENGTH);  // 25
  bool Described = false;
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(List);
  for (UINT32 N = 0; N < 1000 && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; ++N) {
    if (Hob->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      const auto *R = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
      Described =
          Described || (R->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
                        R->PhysicalStart == MEMORY_BASE && R->ResourceLength == MEMORY_LENGTH);
    }
    Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                           Hob->HobLength);
  }
  C.Expect(Described);  // 26
  VOID *Pool = nullptr;
  C.Expect(S->AllocatePool(Services, 64, &Pool) == EFI_SUCCESS &&
           Inside(reinterpret_cast<UINTN>(Pool)));  // 27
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
  C.Expect(S->NotifyPpi(PeiServices, &ON_MEMORY) == EFI_SUCCESS);                       // 1
  C.Expect(S->InstallPeiMemory(PeiServices, MEMORY_BASE, 0) == EFI_INVALID_PARAMETER);  // 2
  C.Expect(S->InstallPeiMemory(PeiServices, 0x80000000, MEMORY_LENGTH) ==
           EFI_INVALID_PARAMETER);                                                        // 3
  C.Expect(S->InstallPeiMemory(PeiServices, MEMORY_BASE, MEMORY_LENGTH) == EFI_SUCCESS);  // 4
  C.Expect(S->InstallPeiMemory(PeiServices, MEMORY_BASE, MEMORY_LENGTH) ==
           EFI_INVALID_PARAMETER);  // 5
  // Until this module returns, the memory is not in use.
  VOID *Ppi = nullptr;
  C.Expect(S->LocatePpi(PeiServices, &EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, 0, nullptr,
                        &Ppi) == EFI_NOT_FOUND);  // 6
  EFI_PHYSICAL_ADDRESS Pages = 0;
  C.Expect(S->AllocatePages(PeiServices, EfiBootServicesData, 1, &Pages) == EFI_SUCCESS &&
           !Inside(Pages));  // 7
  return C.Failed;
}
