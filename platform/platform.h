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

// CPUID with EAX = Leaf and ECX = 0. Every output is required.
VOID CpuidRead(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// The time-stamp counter, and the spin-loop hint.
UINT64 ReadTsc();
VOID CpuPause();

// GetBootMode through the services table the dispatcher handed to the entry.
EFI_STATUS PeiServicesGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
