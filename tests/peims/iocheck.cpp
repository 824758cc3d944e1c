// Test PEIM written from the PEI declarations alone (pi_types.h): POST
// codes through the CPU I/O PPI, memory through it, and PCI configuration
// through the PCI configuration PPI and through ports 0xCF8/0xCFC, which
// must agree. The host names a function at 00:1F.0 with a 4096-byte space,
// one at 00:02.0 that only logs, and a logged range at MMIO_BASE. POST
// codes: 0x11 (IoWrite8), 0x12 and 0x13 (a FIFO block write), then the low
// byte of 00:1F.0's vendor ID as the PPI read it and as the ports did. The
// entry returns EFI_SUCCESS when every check holds, else CHECK_FAILED + the
// number of the first that failed.
#include "tests/peims/checks.h"

namespace {

constexpr UINT64 POST = 0x80;
constexpr UINT64 MMIO_BASE = 0xFED00000;
const UINT8 CODES[2] = {0x12, 0x13};  // the FIFO write's

inline void Out32(UINT16 Port, UINT32 V) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(V), "Nd"(Port));
}
inline UINT16 In16(UINT16 Port) {
  UINT16 V;
  __asm__ __volatile__("inw %w1, %0" : "=a"(V) : "Nd"(Port));
  return V;
}
inline UINT32 In32(UINT16 Port) {
  UINT32 V;
  __asm__ __volatile__("inl %w1, %0" : "=a"(V) : "Nd"(Port));
  return V;
}
inline UINT32 PortAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return 0x80000000u | Bus << 16 | Device << 11 | Function << 8 | (Register & 0xFC);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  const EFI_PEI_CPU_IO_PPI *Io = S->CpuIo;
  const EFI_PEI_PCI_CFG2_PPI *Pci = S->PciCfg;
  Checks C;

  // POST codes, one and a FIFO block of two.
  Io->IoWrite8(PeiServices, Io, POST, 0x11);
  UINT8 Codes[2] = {};
  C.Expect(Io->Io.Write(PeiServices, Io, EfiPeiCpuIoWidthFifoUint8, POST, 2,
                        const_cast<UINT8 *>(CODES)) == EFI_SUCCESS);  // 1
  C.Expect(Io->Io.Read(PeiServices, Io, EfiPeiCpuIoWidthMaximum, POST, 1, Codes) ==
           EFI_INVALID_PARAMETER);  // 2
  C.Expect(Io->Io.Write(PeiServices, Io, EfiPeiCpuIoWidthUint8, POST, 1, nullptr) ==
           EFI_INVALID_PARAMETER);  // 3

  // Memory through the PPI: a logged range, written and read back.
  Io->MemWrite32(PeiServices, Io, MMIO_BASE, 0x12345678);
  C.Expect(Io->MemRead32(PeiServices, Io, MMIO_BASE) == 0x12345678);  // 4
  Io->MemWrite64(PeiServices, Io, MMIO_BASE + 8, 0x1122334455667788ull);
  C.Expect(Io->MemRead64(PeiServices, Io, MMIO_BASE + 8) == 0x1122334455667788ull);  // 5

  // PCI configuration: the vendor ID both ways.
  UINT16 Vendor = 0;
  C.Expect(Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint16, PciCfgAddress(0, 0x1F, 0, 0),
                     &Vendor) == EFI_SUCCESS);  // 6
  Out32(0xCF8, PortAddress(0, 0x1F, 0, 0));
  const UINT16 VendorByPort = In16(0xCFC);
  Io->IoWrite8(PeiServices, Io, POST, UINT8(Vendor));
  Io->IoWrite8(PeiServices, Io, POST, UINT8(VendorByPort));
  // A write through the PPI is seen through the ports, and Modify sets and
  // clears bits.
  UINT32 Value = 0xA5A5A5A5, Set = 0x0000000F, Clear = 0x000000F0;
  Pci->Write(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Value);
  Out32(0xCF8, PortAddress(0, 0x1F, 0, 0x40));
  C.Expect(In32(0xCFC) == 0xA5A5A5A5);  // 7
  Pci->Modify(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Set,
              &Clear);
  Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Value);
  C.Expect(Value == 0xA5A5A50F);  // 8
  // An extended register, which only the PPI reaches.
  Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x100), &Value);
  C.Expect(Value == 0xCAFEF00D);  // 9
  // A logging function and an empty slot read as all ones.
  Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 2, 0, 0), &Value);
  C.Expect(Value == 0xFFFFFFFF);  // 10
  Out32(0xCF8, PortAddress(1, 0, 0, 0));
  C.Expect(In32(0xCFC) == 0xFFFFFFFF);  // 11
  // Refused: a width past the last, no buffer, a register off its width.
  C.Expect(Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthMaximum, PciCfgAddress(0, 0x1F, 0, 0),
                     &Value) == EFI_INVALID_PARAMETER);  // 12
  C.Expect(Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0),
                     nullptr) == EFI_INVALID_PARAMETER);  // 13
  C.Expect(Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 2),
                     &Value) == EFI_INVALID_PARAMETER);  // 14
  C.Expect(Pci->Segment == 0);                           // 15
  return C.Failed;
}
