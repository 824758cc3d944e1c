// UEFI and PI base types used by the module, written from the public UEFI and
// PI specifications. Only what the module needs is defined here.
#pragma once

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
typedef unsigned short CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

static_assert(sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8,
              "fixed-width types");
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is pointer-sized");

// Firmware calls on IA-32 use the C calling convention.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#define EFIAPI
#endif

// The module's status values are 32 bits wide; bit 31 marks an error.
typedef UINT32 EFI_STATUS;
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_ERROR_BIT ((EFI_STATUS)0x80000000u)

constexpr bool EfiError(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID layout");

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME layout");

typedef UINT32 EFI_BOOT_MODE;
#define BOOT_WITH_FULL_CONFIGURATION ((EFI_BOOT_MODE)0x00)
#define BOOT_ON_S4_RESUME ((EFI_BOOT_MODE)0x05)
#define BOOT_ON_S3_RESUME ((EFI_BOOT_MODE)0x11)
#define BOOT_ON_FLASH_UPDATE ((EFI_BOOT_MODE)0x12)
#define BOOT_IN_RECOVERY_MODE ((EFI_BOOT_MODE)0x20)

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER layout");

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);

// The services table starts with its header and the four PPI services; the
// module calls only GetBootMode, the fifth entry. The table continues past
// SetBootMode, but nothing after it is reached from here.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *InstallPpi;
  VOID *ReInstallPpi;
  VOID *LocatePpi;
  VOID *NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
};
#if defined(__i386__)
static_assert(__builtin_offsetof(EFI_PEI_SERVICES, GetBootMode) == 40,
              "GetBootMode is at byte 40 of the IA-32 services table");
#endif

// Variable argument lists are the compiler's own: on IA-32 a pointer that
// walks the caller's 4-byte stack slots.
typedef __builtin_va_list VA_LIST;
#define VA_START(Marker, Parameter) __builtin_va_start(Marker, Parameter)
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_va_end(Marker)
#define VA_COPY(Dest, Start) __builtin_va_copy(Dest, Start)

#ifndef NULL
#define NULL nullptr
#endif
