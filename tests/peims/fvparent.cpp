// Test PEIM written from the PEI declarations alone (pi_types.h): carries
// a volume in its own data (fvchild and hello, the build's child volume)
// and announces it through the FV-info PPIs, as the boot mode picks:
//   0  in place, where its data lies in flash, through the FV-info PPI and
//      then again through the second form: the core must take it once
//   1  a copy in pages it allocated, through the second form
//   2  announcements a core must refuse: a volume at unmapped memory, one
//      whose size runs past mapped memory, a copy with a broken header
//      checksum, an unknown file system, a size below the volume's length,
//      a NULL PPI, then the unmapped one over and over
// In modes 0 and 1 the entry returns an error unless FfsFindNextVolume
// hands out the announced volume second.
#include CHILD_VOLUME_HEADER
#include "tests/peims/pi_types.h"

namespace {

constexpr EFI_STATUS NOT_LISTED = PI_ERROR(0x201), NO_MEMORY = PI_ERROR(0x202);
constexpr UINT32 FLOOD = 100;

// Everything it installs from its own image is constant: the image runs in
// place in flash.
EFI_GUID *const InfoGuid = const_cast<EFI_GUID *>(&EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID);
EFI_GUID *const Info2Guid = const_cast<EFI_GUID *>(&EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID);
const EFI_GUID NoFileSystem = {
    0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF5}};

constexpr VOID *Interface(const VOID *Ppi) { return const_cast<VOID *>(Ppi); }
constexpr UINT32 LIST = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
VOID *const Child = const_cast<UINT8 *>(CHILD_VOLUME);

const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI InPlace = {EFI_FIRMWARE_FILE_SYSTEM2_GUID, Child,
                                                  sizeof CHILD_VOLUME, nullptr, nullptr};
const EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI InPlace2 = {
    EFI_FIRMWARE_FILE_SYSTEM2_GUID, Child, sizeof CHILD_VOLUME, nullptr, nullptr, 0};
const EFI_PEI_PPI_DESCRIPTOR InPlaceList = {LIST, InfoGuid, Interface(&InPlace)};
const EFI_PEI_PPI_DESCRIPTOR InPlace2List = {LIST, Info2Guid, Interface(&InPlace2)};

const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Unmapped = {
    EFI_FIRMWARE_FILE_SYSTEM2_GUID, reinterpret_cast<VOID *>(0x1000), 0x2000, nullptr, nullptr};
const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Unknown = {NoFileSystem, Child, sizeof CHILD_VOLUME, nullptr,
                                                  nullptr};
const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Short = {EFI_FIRMWARE_FILE_SYSTEM2_GUID, Child, 0x100,
                                                nullptr, nullptr};
const EFI_PEI_PPI_DESCRIPTOR UnmappedList = {LIST, InfoGuid, Interface(&Unmapped)};
const EFI_PEI_PPI_DESCRIPTOR UnknownList = {LIST, InfoGuid, Interface(&Unknown)};
const EFI_PEI_PPI_DESCRIPTOR ShortList = {LIST, InfoGuid, Interface(&Short)};
const EFI_PEI_PPI_DESCRIPTOR NullList = {LIST, Info2Guid, nullptr};

// A copy of the child volume in pages of its own, with room after it.
UINT8 *CopyOfChild(const EFI_PEI_SERVICES **PeiServices, UINTN Pages) {
  EFI_PHYSICAL_ADDRESS At = 0;
  if ((*PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, Pages, &At) != EFI_SUCCESS) {
    return nullptr;
  }
  UINT8 *Copy = reinterpret_cast<UINT8 *>(UINTN(At));
  (*PeiServices)->CopyMem(Copy, Child, sizeof CHILD_VOLUME);
  return Copy;
}

// Installs the second form for Size bytes at Volume, from pool memory.
VOID AnnounceInPool(const EFI_PEI_SERVICES **PeiServices, VOID *Volume, UINT32 Size) {
  struct Record {
    EFI_PEI_PPI_DESCRIPTOR List;
    EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI Ppi;
  } *R = nullptr;
  if ((*PeiServices)->AllocatePool(PeiServices, sizeof *R, reinterpret_cast<VOID **>(&R)) !=
      EFI_SUCCESS) {
    return;
  }
  R->Ppi = {EFI_FIRMWARE_FILE_SYSTEM2_GUID, Volume, Size, nullptr, nullptr, 0};
  R->List = {LIST, Info2Guid, &R->Ppi};
  (*PeiServices)->InstallPpi(PeiServices, &R->List);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  EFI_BOOT_MODE Mode = 0;
  S->GetBootMode(PeiServices, &Mode);
  const UINTN ChildPages = (sizeof CHILD_VOLUME + 0xFFF) / 0x1000;
  VOID *Expected = Child;
  if (Mode == 0) {
    S->InstallPpi(PeiServices, &InPlaceList);
    S->InstallPpi(PeiServices, &InPlace2List);
  } else if (Mode == 1) {
    UINT8 *Copy = CopyOfChild(PeiServices, ChildPages);
    if (Copy == nullptr) return NO_MEMORY;
    AnnounceInPool(PeiServices, Copy, sizeof CHILD_VOLUME);
    Expected = Copy;
  } else {
    S->InstallPpi(PeiServices, &UnmappedList);
    UINT8 *Long = CopyOfChild(PeiServices, ChildPages);
    if (Long != nullptr) AnnounceInPool(PeiServices, Long, 0x800000);
    UINT8 *Broken = CopyOfChild(PeiServices, ChildPages);
    if (Broken != nullptr) {
      reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER_START *>(Broken)->Checksum ^= 0x0101;
      AnnounceInPool(PeiServices, Broken, sizeof CHILD_VOLUME);
    }
    S->InstallPpi(PeiServices, &UnknownList);
    S->InstallPpi(PeiServices, &ShortList);
    S->InstallPpi(PeiServices, &NullList);
    for (UINT32 I = 0; I < FLOOD; ++I) S->InstallPpi(PeiServices, &UnmappedList);
    return EFI_SUCCESS;
  }
  EFI_PEI_FV_HANDLE Second = nullptr;
  if (S->FfsFindNextVolume(PeiServices, 1, &Second) != EFI_SUCCESS || Second != Expected) {
    return NOT_LISTED;
  }
  return EFI_SUCCESS;
}
