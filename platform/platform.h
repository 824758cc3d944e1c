// The module's only way to the hardware. Two backends provide these
// functions: hardware.cpp for the firmware image, simulated.cpp for host
// tests. Which one a build gets is decided at link time.
#pragma once

#include "platform/efi_types.h"

// One-byte port I/O.
UINT8 PortRead8(UINT16 Port);
VOID PortWrite8(UINT16 Port, UINT8 Value);

// One plain 32-bit store to a memory-mapped register.
VOID MmioWrite32(UINTN Address, UINT32 Value);

// The four registers CPUID leaves behind.
typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
} CPUID_REGISTERS;

// CPUID with EAX = Leaf and ECX = 0, its four outputs into *Registers. One
// pointer, not four: on IA-32 each pointer argument costs its address and
// its push at the call, and a load in the backend.
VOID CpuidRead(UINT32 Leaf, CPUID_REGISTERS *Registers);

// The time-stamp counter, and the spin-loop hint.
UINT64 ReadTsc();
VOID CpuPause();

// GetBootMode through the services table the dispatcher handed to the entry.
EFI_STATUS PeiServicesGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
