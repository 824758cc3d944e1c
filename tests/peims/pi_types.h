// The PEI interfaces as a PEIM author declares them from the published PEI
// definitions alone, for IA-32: nothing here comes from the rest of this
// project, so a module built on it checks the emulator against the
// declarations, not against the emulator's own reading of them.
// Freestanding.
#pragma once

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT32 UINTN;
typedef char CHAR8;
typedef unsigned char BOOLEAN;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;
typedef UINT32 EFI_MEMORY_TYPE_VALUE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;

#define EFIAPI __attribute__((cdecl))
#define PI_ERROR(N) (0x80000000u | (N))

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = PI_ERROR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = PI_ERROR(3);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = PI_ERROR(9);
constexpr EFI_STATUS EFI_NOT_FOUND = PI_ERROR(14);
constexpr EFI_STATUS EFI_ALREADY_STARTED = PI_ERROR(20);

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
};

struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};
struct EFI_FV_FILE_INFO2 {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
};
struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID *FvStart;
  UINT64 FvSize;
};

struct EFI_PEI_SERVICES;
typedef const EFI_PEI_SERVICES **PS;

// The CPU I/O PPI: block accesses by width (0-3: 1-8 bytes; 4-7 the same
// with the device address kept, FIFO; 8-11 with the buffer address kept,
// fill), then one function per direction and width.
struct EFI_PEI_CPU_IO_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_CPU_IO_PPI_IO_MEM)(PS, const EFI_PEI_CPU_IO_PPI *This,
                                                      UINT32 Width, UINT64 Address, UINTN Count,
                                                      VOID *Buffer);
struct EFI_PEI_CPU_IO_PPI_ACCESS {
  EFI_PEI_CPU_IO_PPI_IO_MEM Read;
  EFI_PEI_CPU_IO_PPI_IO_MEM Write;
};
struct EFI_PEI_CPU_IO_PPI {
  EFI_PEI_CPU_IO_PPI_ACCESS Mem;
  EFI_PEI_CPU_IO_PPI_ACCESS Io;
  UINT8(EFIAPI *IoRead8)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT16(EFIAPI *IoRead16)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT32(EFIAPI *IoRead32)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT64(EFIAPI *IoRead64)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  VOID(EFIAPI *IoWrite8)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT8 Data);
  VOID(EFIAPI *IoWrite16)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT16 Data);
  VOID(EFIAPI *IoWrite32)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT32 Data);
  VOID(EFIAPI *IoWrite64)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT64 Data);
  UINT8(EFIAPI *MemRead8)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT16(EFIAPI *MemRead16)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT32(EFIAPI *MemRead32)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  UINT64(EFIAPI *MemRead64)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address);
  VOID(EFIAPI *MemWrite8)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT8 Data);
  VOID(EFIAPI *MemWrite16)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT16 Data);
  VOID(EFIAPI *MemWrite32)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT32 Data);
  VOID(EFIAPI *MemWrite64)(PS, const EFI_PEI_CPU_IO_PPI *This, UINT64 Address, UINT64 Data);
};
constexpr UINT32 EfiPeiCpuIoWidthUint8 = 0, EfiPeiCpuIoWidthFifoUint8 = 4,
                 EfiPeiCpuIoWidthMaximum = 12;

// The PCI configuration PPI. An address holds the register in bits 0-7,
// the function in 8-15, the device in 16-23, the bus in 24-31 and an
// extended register (used instead of the first when not 0) in 32-63.
struct EFI_PEI_PCI_CFG2_PPI;
typedef EFI_STATUS(EFIAPI *EFI_PEI_PCI_CFG2_PPI_IO)(PS, const EFI_PEI_PCI_CFG2_PPI *This,
                                                    UINT32 Width, UINT64 Address, VOID *Buffer);
struct EFI_PEI_PCI_CFG2_PPI {
  EFI_PEI_PCI_CFG2_PPI_IO Read;
  EFI_PEI_PCI_CFG2_PPI_IO Write;
  EFI_STATUS(EFIAPI *Modify)
  (PS, const EFI_PEI_PCI_CFG2_PPI *This, UINT32 Width, UINT64 Address, VOID *SetBits,
   VOID *ClearBits);
  UINT16 Segment;
};
constexpr UINT32 EfiPeiPciCfgWidthUint8 = 0, EfiPeiPciCfgWidthUint16 = 1,
                 EfiPeiPciCfgWidthUint32 = 2, EfiPeiPciCfgWidthMaximum = 4;
constexpr UINT64 PciCfgAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return UINT64(Bus) << 24 | Device << 16 | Function << 8 | (Register < 256 ? Register : 0) |
         (Register < 256 ? 0 : UINT64(Register) << 32);
}
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *InstallPpi)(PS, const EFI_PEI_PPI_DESCRIPTOR *PpiList);
  EFI_STATUS(EFIAPI *ReInstallPpi)
  (PS, const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
  EFI_STATUS(EFIAPI *LocatePpi)
  (PS, const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
  EFI_STATUS(EFIAPI *NotifyPpi)(PS, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
  EFI_STATUS(EFIAPI *GetBootMode)(PS, EFI_BOOT_MODE *BootMode);
  EFI_STATUS(EFIAPI *SetBootMode)(PS, EFI_BOOT_MODE BootMode);
  EFI_STATUS(EFIAPI *GetHobList)(PS, VOID **HobList);
  EFI_STATUS(EFIAPI *CreateHob)(PS, UINT16 Type, UINT16 Length, VOID **Hob);
  EFI_STATUS(EFIAPI *FfsFindNextVolume)(PS, UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
  EFI_STATUS(EFIAPI *FfsFindNextFile)
  (PS, EFI_FV_FILETYPE SearchType, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
  EFI_STATUS(EFIAPI *FfsFindSectionData)
  (PS, EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
  EFI_STATUS(EFIAPI *InstallPeiMemory)
  (PS, EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
  EFI_STATUS(EFIAPI *AllocatePages)
  (PS, EFI_MEMORY_TYPE_VALUE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS(EFIAPI *AllocatePool)(PS, UINTN Size, VOID **Buffer);
  VOID(EFIAPI *CopyMem)(VOID *Destination, VOID *Source, UINTN Length);
  VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI *ReportStatusCode)
  (PS, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
   const EFI_GUID *CallerId, const VOID *Data);
  EFI_STATUS(EFIAPI *ResetSystem)(PS);
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  EFI_STATUS(EFIAPI *FfsFindFileByName)
  (const EFI_GUID *FileName, EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
  EFI_STATUS(EFIAPI *FfsGetFileInfo)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo);
  EFI_STATUS(EFIAPI *FfsGetVolumeInfo)(EFI_PEI_FV_HANDLE VolumeHandle, EFI_FV_INFO *VolumeInfo);
  EFI_STATUS(EFIAPI *RegisterForShadow)(EFI_PEI_FILE_HANDLE FileHandle);
  EFI_STATUS(EFIAPI *FindSectionData3)
  (PS, EFI_SECTION_TYPE SectionType, UINTN SectionInstance, EFI_PEI_FILE_HANDLE FileHandle,
   VOID **SectionData, UINT32 *AuthenticationStatus);
  EFI_STATUS(EFIAPI *FfsGetFileInfo2)(EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO2 *FileInfo);
  VOID(EFIAPI *ResetSystem2)
  (UINT32 ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID *ResetData);
  EFI_STATUS(EFIAPI *FreePages)(PS, EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
};
static_assert(sizeof(EFI_PEI_SERVICES) == 136, "the IA-32 table");
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, CpuIo) == 96, "CpuIo at 96");
static_assert(sizeof(EFI_FV_FILE_INFO) == 32 && sizeof(EFI_FV_INFO) == 48, "IA-32 layouts");

constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ull;  // "PEI SERV"

// Memory types AllocatePages is asked for.
constexpr EFI_MEMORY_TYPE_VALUE EfiBootServicesCode = 3;
constexpr EFI_MEMORY_TYPE_VALUE EfiBootServicesData = 4;
constexpr EFI_MEMORY_TYPE_VALUE EfiConventionalMemory = 7;

// The PPI the PEI Foundation installs once permanent memory is in use.
constexpr EFI_GUID EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// HOBs: each begins with the generic header; the list ends with a HOB of
// type END_OF_HOB_LIST.
constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr UINT16 EFI_HOB_TYPE_MEMORY_POOL = 0x0007;
constexpr UINT16 EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE_VALUE MemoryType;
  UINT8 Reserved[4];
};
struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56 &&
                  sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48 &&
                  sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48,
              "HOB layouts");

// The next HOB after Hob.
inline const EFI_HOB_GENERIC_HEADER *NextHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(Hob) +
                                                          Hob->HobLength);
}

constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
constexpr EFI_STATUS_CODE_TYPE EFI_PROGRESS_CODE = 0x00000001;

// The 4 bytes below the IDT's base hold the services pointer on IA-32.
inline const EFI_PEI_SERVICES **ServicesFromIdt() {
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return *reinterpret_cast<const EFI_PEI_SERVICES ***>(Idtr.Base - 4);
}

// The PPIs a module installs to make a firmware volume known to the PEI
// Foundation: its file system, where it is and how large, and the names of
// the volume and file it came from (NULL when there are none); the second
// form adds the authentication status of the volume's contents.
struct EFI_PEI_FIRMWARE_VOLUME_INFO_PPI {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID *ParentFvName;
  EFI_GUID *ParentFileName;
};
struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  EFI_GUID *ParentFvName;
  EFI_GUID *ParentFileName;
  UINT32 AuthenticationStatus;
};
static_assert(sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32 &&
                  sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI) == 36,
              "IA-32 layouts");
constexpr EFI_GUID EFI_PEI_FIRMWARE_VOLUME_INFO_PPI_GUID = {
    0x49EDB1C1, 0xBF21, 0x4761, {0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39}};
constexpr EFI_GUID EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI_GUID = {
    0xEA7CA24B, 0xDED5, 0x4DAD, {0xA3, 0x89, 0xBF, 0x82, 0x7E, 0x8F, 0x9B, 0x38}};
constexpr EFI_GUID EFI_FIRMWARE_FILE_SYSTEM2_GUID = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// The start of EFI_FIRMWARE_VOLUME_HEADER, as far as a module reads it.
struct EFI_FIRMWARE_VOLUME_HEADER_START {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
};
static_assert(__builtin_offsetof(EFI_FIRMWARE_VOLUME_HEADER_START, Checksum) == 50,
              "the header's checksum at 50");
