// Test PEIM: registers two notifications on the answer PPI, one called when
// the PPI is installed and one after the installing module has returned;
// each writes a POST code.
#include "tests/peims/peim.h"

namespace {

constexpr UINT8 ON_INSTALL_POST_CODE = 0x61, ON_DISPATCH_POST_CODE = 0x62;

EFI_STATUS EFIAPI OnInstall(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  PostCode(ON_INSTALL_POST_CODE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnDispatch(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  PostCode(ON_DISPATCH_POST_CODE);
  return EFI_SUCCESS;
}

const EFI_PEI_NOTIFY_DESCRIPTOR NOTIFICATIONS[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &ANSWER_PPI_GUID, OnInstall},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
     &ANSWER_PPI_GUID, OnDispatch},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  AnnounceEntry();
  using NotifyPpiFn =
      EFI_STATUS(EFIAPI *)(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *);
  return reinterpret_cast<NotifyPpiFn>(Table(PeiServices)->NotifyPpi)(PeiServices, NOTIFICATIONS);
}
