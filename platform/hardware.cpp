// Hardware backend: the real instructions, for the firmware image. Each
// access stays a function of its own (noinline), also where the image is
// optimised across files, so the emulator's trace names the access by its
// function; GetBootMode's one call is a call through the table either way.
#include "platform/platform.h"

__attribute__((noinline)) UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

__attribute__((noinline)) VOID PortWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

__attribute__((noinline)) VOID MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}

__attribute__((noinline)) VOID CpuidRead(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  UINT32 A, B, C, D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  Registers->Eax = A;
  Registers->Ebx = B;
  Registers->Ecx = C;
  Registers->Edx = D;
}

__attribute__((noinline)) UINT64 ReadTsc() {
  UINT32 Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

__attribute__((noinline)) VOID CpuPause() { __asm__ __volatile__("pause"); }

EFI_STATUS PeiServicesGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}
