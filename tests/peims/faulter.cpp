// Test PEIM: announces its entry, then takes the processor exception the
// boot mode picks, as a module with a wild selector or a stray opcode does:
//   0  loads DS with selector 0x0123, past the GDT: #GP with the selector
//      (0x0120, its RPL bits dropped) as the error code
//   1  executes UD2: #UD, which pushes no error code
//   2  loads SS with the null selector: #GP(0)
#include "tests/peims/peim.h"

namespace {

using GetBootModeFn = EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, UINT32 *);

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  AnnounceEntry();
  UINT32 Mode = 0;
  reinterpret_cast<GetBootModeFn>(Table(PeiServices)->GetBootMode)(PeiServices, &Mode);
  switch (Mode) {
    case 0:
      __asm__ __volatile__("movw $0x0123, %%ax\n\tmovw %%ax, %%ds" : : : "eax", "memory");
      break;
    case 1: __asm__ __volatile__("ud2"); break;
    default:
      __asm__ __volatile__("xorl %%eax, %%eax\n\tmovw %%ax, %%ss" : : : "eax", "memory");
      break;
  }
  return EFI_SUCCESS;
}
