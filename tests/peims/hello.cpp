// Test PEIM: announces its entry, writes a POST code and a line to COM1.
#include "tests/peims/peim.h"

constexpr UINT8 HELLO_POST_CODE = 0x42;

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **) {
  AnnounceEntry();
  PostCode(HELLO_POST_CODE);
  UartWrite("hello from a PEIM\r\n");
  return EFI_SUCCESS;
}
