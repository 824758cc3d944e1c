// What the project's test PEIMs share: the slice of the PEI interfaces they
// call, their own GUIDs (given by the build, one text each), a POST-code
// write and a 16550 transmit. Freestanding, like the module.
#pragma once

#include "channel/pulsetrail_channel.h"
#include "platform/efi_types.h"

// The services table past GetBootMode, as far as the test modules reach.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINT32 Flags;
  const EFI_GUID *Guid;
  const VOID *Ppi;
};
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// A notification the test modules register through NotifyPpi: called when
// its PPI is installed, or once the installing module has returned.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINT32 Flags;
  const EFI_GUID *Guid;
  EFI_STATUS(EFIAPI *Notify)(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *);
};
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
constexpr UINT32 EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040;

struct PEI_SERVICES_TABLE {
  EFI_TABLE_HEADER Hdr;
  EFI_STATUS(EFIAPI *InstallPpi)(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *);
  VOID *ReInstallPpi;
  EFI_STATUS(EFIAPI *LocatePpi)
  (const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  VOID *NotifyPpi;
  VOID *GetBootMode;
  VOID *SetBootMode;
};
static_assert(__builtin_offsetof(PEI_SERVICES_TABLE, LocatePpi) == 32, "IA-32 table layout");

inline const PEI_SERVICES_TABLE *Table(const EFI_PEI_SERVICES **PeiServices) {
  return reinterpret_cast<const PEI_SERVICES_TABLE *>(*PeiServices);
}

// The PPI producer installs and consumer calls: Answer(Question) stores
// Question * 7 in *Answer.
struct TEST_ANSWER_PPI {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *Answer)(UINT32 Question, UINT32 *Answer);
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" to an EFI_GUID, at compile time.
constexpr UINT32 HexAt(const char *T, int At, int Digits) {
  UINT32 V = 0;
  for (int I = 0; I < Digits; ++I) {
    char C = T[At + I];
    V = V * 16 + (C >= '0' && C <= '9'   ? C - '0'
                  : C >= 'a' && C <= 'f' ? C - 'a' + 10
                                         : C - 'A' + 10);
  }
  return V;
}
constexpr EFI_GUID GuidOf(const char *T) {
  return {HexAt(T, 0, 8),
          (UINT16)HexAt(T, 9, 4),
          (UINT16)HexAt(T, 14, 4),
          {(UINT8)HexAt(T, 19, 2), (UINT8)HexAt(T, 21, 2), (UINT8)HexAt(T, 24, 2),
           (UINT8)HexAt(T, 26, 2), (UINT8)HexAt(T, 28, 2), (UINT8)HexAt(T, 30, 2),
           (UINT8)HexAt(T, 32, 2), (UINT8)HexAt(T, 34, 2)}};
}

// This module's name GUID and the test PPI's, from the build.
constexpr EFI_GUID MODULE_GUID = GuidOf(PEIM_GUID_TEXT);
constexpr EFI_GUID ANSWER_PPI_GUID = GuidOf(ANSWER_PPI_GUID_TEXT);

// Announces the module's entry through the linked channel, as every module
// of a boot does.
inline VOID AnnounceEntry() { TrailDebugPrint(0x40, PEIM_NAME ".ENTRY([%g])\n", &MODULE_GUID); }

inline VOID Out8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}
inline UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

constexpr UINT16 POST_CODE_PORT = 0x80;
inline VOID PostCode(UINT8 Code) { Out8(POST_CODE_PORT, Code); }

// COM1: transmit holding register at the base, line status at base + 5
// (bit 5: the holding register is empty).
constexpr UINT16 UART_BASE = 0x3F8;
constexpr UINT8 UART_LSR_THRE = 0x20;
inline VOID UartWrite(const char *Text) {
  for (; *Text != 0; ++Text) {
    while ((In8(UART_BASE + 5) & UART_LSR_THRE) == 0) {
    }
    Out8(UART_BASE, (UINT8)*Text);
  }
}
