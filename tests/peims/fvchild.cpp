// Test PEIM written from the PEI declarations alone (pi_types.h), built
// into a volume another module announces: it writes its POST code, then
// announces again the volume it lies in and the first volume, so that the
// volumes announce each other; a core takes each of them once.
#include "tests/peims/pi_types.h"

namespace {

constexpr EFI_GUID MINE = {
    0x9B3C5E21, 0x7A40, 0x4D18, {0xB6, 0xE2, 0x5C, 0x0F, 0x81, 0xA3, 0xD7, 0x44}};
constexpr UINT8 CHILD_POST_CODE = 0xC1;
constexpr EFI_STATUS OWN_VOLUME_NOT_FOUND = PI_ERROR(0x101);

// Installs the FV-info PPI for Volume, from pool memory.
VOID Announce(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_FV_HANDLE Volume) {
  struct Record {
    EFI_PEI_PPI_DESCRIPTOR List;
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Ppi;
    EFI_GUID Name;
  } *R = nullptr;
  if ((*PeiServices)->AllocatePool(PeiServices, sizeof *R, reinterpret_cast<VOID **>(&R)) !=
      EFI_SUCCESS) {
    return;
  }
  const auto *Header = static_cast<const EFI_FIRMWARE_VOLUME_HEADER_START *>(Volume);
  R->Name = EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID;
  R->Ppi = {EFI_FIRMWARE_FILE_SYSTEM2_GUID, Volume, (UINT32)Header->FvLength, nullptr, nullptr};
  R->List = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &R->Name, &R->Ppi};
  (*PeiServices)->InstallPpi(PeiServices, &R->List);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  __asm__ __volatile__("outb %b0, %w1" : : "a"(CHILD_POST_CODE), "Nd"((UINT16)0x80));
  EFI_PEI_FV_HANDLE First = nullptr, Own = nullptr;
  for (UINTN I = 0;; ++I) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (S->FfsFindNextVolume(PeiServices, I, &Volume) != EFI_SUCCESS) break;
    if (I == 0) First = Volume;
    EFI_PEI_FILE_HANDLE File = nullptr;
    if (S->FfsFindFileByName(&MINE, Volume, &File) == EFI_SUCCESS && File == FileHandle) {
      Own = Volume;
    }
  }
  if (First == nullptr || Own == nullptr) return OWN_VOLUME_NOT_FOUND;
  Announce(PeiServices, Own);
  Announce(PeiServices, First);
  return EFI_SUCCESS;
}
