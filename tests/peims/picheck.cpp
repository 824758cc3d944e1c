// Test PEIM written from the PEI declarations alone (pi_types.h): calls the
// services as they are declared, with good arguments and with the ones the
// declarations refuse (NULL pointers, wrong flags, memory types, sizes past
// what is free), one call per case, in a fixed order the host test lists
// with the status each must return. What the calls hand back is checked
// here; the entry returns EFI_SUCCESS when all of it holds, otherwise an
// error naming the first check that failed (CHECK_FAILED + its number).
#include "tests/peims/checks.h"

namespace {

constexpr EFI_GUID MINE = {
    0x51A7C4E0, 0x2B6D, 0x4F18, {0x9C, 0x3E, 0x70, 0x41, 0xD2, 0x85, 0x6A, 0x0B}};
EFI_GUID PpiGuid = {0x9D0B7E11, 0x4A2C, 0x4E3B, {0x81, 0x5F, 0x22, 0x6C, 0x3D, 0x90, 0xA4, 0x17}};
EFI_GUID Nobody = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

UINT32 PpiA = 1, PpiB = 2;
EFI_PEI_PPI_DESCRIPTOR First = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                &PpiGuid, &PpiA};
EFI_PEI_PPI_DESCRIPTOR Second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                 &PpiGuid, &PpiB};
EFI_PEI_PPI_DESCRIPTOR NotAPpi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &PpiGuid, &PpiA};
EFI_PEI_PPI_DESCRIPTOR NeverInstalled = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Nobody, &PpiA};

// How many memory-allocation HOBs of the list describe the page at Page.
UINT32 AllocationsOf(const VOID *List, EFI_PHYSICAL_ADDRESS Page) {
  UINT32 Found = 0;
  const auto *Hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(List);
  for (UINT32 N = 0; N < 1000 && Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; ++N) {
    const auto *A = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(Hob);
    if (Hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
        Page >= A->AllocDescriptor.MemoryBaseAddress &&
        Page - A->AllocDescriptor.MemoryBaseAddress < A->AllocDescriptor.MemoryLength) {
      ++Found;
    }
    Hob = NextHob(Hob);
  }
  return Found;
}

bool Same(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A), *Y = reinterpret_cast<const UINT8 *>(&B);
  for (int I = 0; I < 16; ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  Checks C;
  // 1-3: the table header.
  C.Expect(S->Hdr.Signature == PEI_SERVICES_SIGNATURE);
  C.Expect(S->Hdr.HeaderSize == sizeof(EFI_PEI_SERVICES));
  C.Expect(S->Hdr.CRC32 == 0 && (S->Hdr.Revision >> 16) == 1);
  // 4: the services found without the parameter, through the IDT.
  C.Expect(ServicesFromIdt() == PeiServices);

  // PPIs.
  S->InstallPpi(PeiServices, nullptr);
  S->InstallPpi(PeiServices, &NotAPpi);
  S->InstallPpi(PeiServices, &First);
  S->ReInstallPpi(PeiServices, nullptr, &Second);
  S->ReInstallPpi(PeiServices, &First, nullptr);
  S->ReInstallPpi(PeiServices, &NeverInstalled, &Second);
  S->ReInstallPpi(PeiServices, &First, &Second);
  VOID *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  S->LocatePpi(PeiServices, &PpiGuid, 0, &Descriptor, &Ppi);
  C.Expect(Ppi == &PpiB && Descriptor == &Second);  // 5
  S->LocatePpi(PeiServices, &Nobody, 0, nullptr, &Ppi);
  S->LocatePpi(PeiServices, nullptr, 0, nullptr, &Ppi);
  S->LocatePpi(PeiServices, &PpiGuid, 0, nullptr, nullptr);
  S->NotifyPpi(PeiServices, nullptr);
  S->NotifyPpi(PeiServices, reinterpret_cast<const EFI_PEI_NOTIFY_DESCRIPTOR *>(&First));

  // Boot mode and HOBs.
  EFI_BOOT_MODE Mode = 0xFF;
  S->GetBootMode(PeiServices, nullptr);
  S->GetBootMode(PeiServices, &Mode);
  C.Expect(Mode == 0);  // 6
  S->SetBootMode(PeiServices, 0x02);
  VOID *Hobs = nullptr;
  S->GetHobList(PeiServices, nullptr);
  S->GetHobList(PeiServices, &Hobs);
  C.Expect(Hobs != nullptr && *static_cast<UINT16 *>(Hobs) == 0x0001);  // 7: the handoff HOB
  C.Expect(static_cast<UINT32 *>(Hobs)[3] == 0x02);                     // 8: its boot mode
  VOID *Hob = nullptr;
  S->CreateHob(PeiServices, 0x0004, 16, nullptr);
  S->CreateHob(PeiServices, 0x0004, 4, &Hob);
  S->CreateHob(PeiServices, 0x0004, 16, &Hob);
  C.Expect(Hob != nullptr);  // 9

  // Volumes and files.
  EFI_PEI_FV_HANDLE Volume = nullptr;
  S->FfsFindNextVolume(PeiServices, 0, nullptr);
  S->FfsFindNextVolume(PeiServices, 0, &Volume);
  S->FfsFindNextVolume(PeiServices, 99, &Volume);
  EFI_PEI_FILE_HANDLE File = nullptr;
  S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_ALL, Volume, nullptr);
  S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, nullptr, &File);
  S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File);
  C.Expect(File == FileHandle);  // 10: the only PEIM is this one
  S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File);
  VOID *Data = nullptr;
  S->FfsFindSectionData(PeiServices, EFI_SECTION_TE, FileHandle, nullptr);
  S->FfsFindSectionData(PeiServices, EFI_SECTION_VERSION, FileHandle, &Data);
  S->FfsFindSectionData(PeiServices, EFI_SECTION_TE, FileHandle, &Data);
  C.Expect(Data != nullptr && *static_cast<UINT16 *>(Data) == 0x5A56);  // 11: "VZ"
  UINT32 Authentication = 0xFF;
  S->FindSectionData3(PeiServices, EFI_SECTION_TE, 0, FileHandle, &Data, nullptr);
  S->FindSectionData3(PeiServices, EFI_SECTION_TE, 1, FileHandle, &Data, &Authentication);
  S->FindSectionData3(PeiServices, EFI_SECTION_TE, 0, FileHandle, &Data, &Authentication);
  C.Expect(Authentication == 0);  // 12

  EFI_PEI_FILE_HANDLE Found = nullptr;
  S->FfsFindFileByName(nullptr, Volume, &Found);
  S->FfsFindFileByName(&MINE, Volume, nullptr);
  S->FfsFindFileByName(&Nobody, Volume, &Found);
  S->FfsFindFileByName(&MINE, Volume, &Found);
  C.Expect(Found == FileHandle);  // 13
  EFI_FV_FILE_INFO Info = {};
  S->FfsGetFileInfo(FileHandle, nullptr);
  S->FfsGetFileInfo(reinterpret_cast<UINT8 *>(FileHandle) + 8, &Info);
  S->FfsGetFileInfo(FileHandle, &Info);
  C.Expect(Same(Info.FileName, MINE) && Info.FileType == EFI_FV_FILETYPE_PEIM);  // 14
  C.Expect(Info.Buffer == reinterpret_cast<UINT8 *>(FileHandle) + 24);           // 15
  EFI_FV_FILE_INFO2 Info2 = {};
  Info2.AuthenticationStatus = 0xFF;
  S->FfsGetFileInfo2(FileHandle, &Info2);
  C.Expect(Info2.BufferSize == Info.BufferSize && Info2.AuthenticationStatus == 0);  // 16
  EFI_FV_INFO VolumeInfo = {};
  S->FfsGetVolumeInfo(Volume, nullptr);
  S->FfsGetVolumeInfo(reinterpret_cast<UINT8 *>(Volume) + 8, &VolumeInfo);
  S->FfsGetVolumeInfo(Volume, &VolumeInfo);
  C.Expect(VolumeInfo.FvStart == Volume && VolumeInfo.FvSize >= 0x1000);  // 17

  // Memory.
  EFI_PHYSICAL_ADDRESS Pages = 0;
  S->AllocatePages(PeiServices, EfiConventionalMemory, 1, &Pages);
  S->AllocatePages(PeiServices, EfiBootServicesData, 1, nullptr);
  S->AllocatePages(PeiServices, EfiBootServicesData, 0x10000, &Pages);
  S->AllocatePages(PeiServices, EfiBootServicesData, 1, &Pages);
  C.Expect(Pages != 0 && (Pages & 0xFFF) == 0);  // 18
  // Freed as they were given; the HOB that recorded them no longer does,
  // and the next allocation gets them again.
  const EFI_PHYSICAL_ADDRESS Given = Pages;
  S->FreePages(PeiServices, Given + 0x10, 1);
  S->FreePages(PeiServices, Given, 0);
  S->FreePages(PeiServices, Given - 0x1000, 1);
  S->FreePages(PeiServices, Given, 2);
  C.Expect(AllocationsOf(Hobs, Given) == 1);  // 19
  S->FreePages(PeiServices, Given, 1);
  C.Expect(AllocationsOf(Hobs, Given) == 0);  // 20
  S->FreePages(PeiServices, Given, 1);
  S->AllocatePages(PeiServices, EfiBootServicesData, 1, &Pages);
  C.Expect(Pages == Given && AllocationsOf(Hobs, Given) == 1);  // 21
  VOID *Pool = nullptr;
  S->AllocatePool(PeiServices, 16, nullptr);
  S->AllocatePool(PeiServices, 0x100000, &Pool);
  S->AllocatePool(PeiServices, 16, &Pool);
  C.Expect(Pool != nullptr);  // 22
  S->SetMem(Pool, 16, 0xA5);
  UINT8 Copy[16] = {};
  S->CopyMem(Copy, Pool, 16);
  C.Expect(Copy[0] == 0xA5 && Copy[15] == 0xA5);  // 23

  S->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, 0x03020000, 0, &MINE, nullptr);
  return C.Failed;
}
