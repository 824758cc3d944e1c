// Test PEIM written from the PEI declarations alone (pi_types.h), as an
// engineer who knows them would check a new PEI core: every entry of the
// services table called with good arguments and with the ones the
// declarations document as refused, the CPU I/O and PCI configuration PPIs
// reached through the table's own slots, the services pointer found below
// the IDT, the processor in flat 32-bit protected mode, and the PPI
// notifications in the order they are declared to run. Each check that does
// not hold is written to COM1 through the CPU I/O PPI as one line
// ("MISMATCH <what>: ..."); the last line is "piwalk: done". The entry
// returns EFI_SUCCESS when every check holds, otherwise CHECK_FAILED.
//
// The host names COM1 as a UART, and a PCI function at 00:1F.0 whose
// configuration space begins with vendor 0x1234, device 0x5678. The volume
// holds this module and, after it, hello (as PE32).
#include "tests/peims/pi_types.h"

namespace {

constexpr EFI_STATUS CHECK_FAILED = PI_ERROR(0x100);
constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = PI_ERROR(28);

constexpr UINT64 COM1 = 0x3F8;
constexpr UINT8 LSR_THRE = 0x20;

EFI_GUID Mine = {0x7E3A91C4, 0x5D20, 0x4B86, {0xA1, 0x4F, 0x36, 0xC8, 0x0E, 0x92, 0x5B, 0x17}};
EFI_GUID Hello = {0x4E8C1A01, 0x5B2D, 0x4C3E, {0x8F, 0x10, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x01}};
EFI_GUID Watched = {0xC04B7A52, 0x19E3, 0x4F0D, {0x8B, 0x66, 0x2D, 0x71, 0xE4, 0x09, 0xA3, 0x5C}};
EFI_GUID Twice = {0xC04B7A53, 0x19E3, 0x4F0D, {0x8B, 0x66, 0x2D, 0x71, 0xE4, 0x09, 0xA3, 0x5D}};
EFI_GUID Flood = {0xC04B7A54, 0x19E3, 0x4F0D, {0x8B, 0x66, 0x2D, 0x71, 0xE4, 0x09, 0xA3, 0x5E}};
EFI_GUID Nobody = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const EFI_GUID FFS2 = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x03;
constexpr UINT32 EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;
constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;

bool Same(const EFI_GUID &A, const EFI_GUID &B) {
  const UINT8 *X = reinterpret_cast<const UINT8 *>(&A), *Y = reinterpret_cast<const UINT8 *>(&B);
  for (int I = 0; I < 16; ++I) {
    if (X[I] != Y[I]) return false;
  }
  return true;
}

// Lines to COM1 through the CPU I/O PPI of the table.
struct Reporter {
  const EFI_PEI_SERVICES **Ps;
  UINT32 Failures;

  void Char(char C) const {
    const EFI_PEI_CPU_IO_PPI *Io = (*Ps)->CpuIo;
    for (UINT32 Spin = 0; Spin < 100000 && (Io->IoRead8(Ps, Io, COM1 + 5) & LSR_THRE) == 0;
         ++Spin) {
    }
    Io->IoWrite8(Ps, Io, COM1, UINT8(C));
  }
  void Text(const char *T) const {
    for (; *T != 0; ++T) Char(*T);
  }
  void Hex(UINT32 V) const {
    Text("0x");
    for (int Shift = 28; Shift >= 0; Shift -= 4) Char("0123456789ABCDEF"[(V >> Shift) & 0xF]);
  }
  void Fail(const char *What) {
    ++Failures;
    Text("MISMATCH ");
    Text(What);
  }
  // A check whose failure needs no more than its name.
  void Check(const char *What, bool Holds) {
    if (Holds) return;
    Fail(What);
    Text("\r\n");
  }
  // A status the declarations document for the case.
  void Status(const char *What, EFI_STATUS Got, EFI_STATUS Want) {
    if (Got == Want) return;
    Fail(What);
    Text(": returned ");
    Hex(Got);
    Text(", expected ");
    Hex(Want);
    Text("\r\n");
  }
};

// What the notifications see, in pool memory: they run when the entry's
// stack may be gone. The two descriptors are registered as one list.
struct Context {
  EFI_PEI_NOTIFY_DESCRIPTOR Lists[2];  // a callback, then a dispatch notification, on Watched
  const EFI_PEI_SERVICES **PeiServices;
  UINT32 Callbacks;
  VOID *CallbackPpi;
  const EFI_PEI_SERVICES **CallbackServices;
  UINT32 InsideInstall;  // 1 while the entry is in InstallPpi or ReInstallPpi
  UINT32 CallbacksInside;
  UINT32 Dispatches;
  UINT32 EntryReturned;  // set as the entry returns
};

EFI_STATUS EFIAPI OnCallback(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                             VOID *Ppi) {
  Context *C = reinterpret_cast<Context *>(Descriptor);
  ++C->Callbacks;
  C->CallbackPpi = Ppi;
  C->CallbackServices = const_cast<const EFI_PEI_SERVICES **>(PeiServices);
  if (C->InsideInstall) ++C->CallbacksInside;
  return EFI_SUCCESS;
}

// A dispatch notification runs once the module that installed its PPI has
// returned, before the next module is dispatched; it reports for itself.
EFI_STATUS EFIAPI OnDispatch(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                             VOID *Ppi) {
  Context *C = reinterpret_cast<Context *>(Descriptor - 1);
  const EFI_PEI_SERVICES **Ps = const_cast<const EFI_PEI_SERVICES **>(PeiServices);
  Reporter R = {Ps, 0};
  ++C->Dispatches;
  R.Check("dispatch notification: it runs after the installing module returned",
          C->EntryReturned == 1);
  // Once for the install and once for the reinstall at most: the
  // declarations do not say whether a core may fold the two.
  R.Check("dispatch notification: at most once per install", C->Dispatches <= 2);
  R.Check("dispatch notification: the services pointer", Ps == C->PeiServices);
  VOID *Located = nullptr;
  (*Ps)->LocatePpi(Ps, &Watched, 0, nullptr, &Located);
  R.Check("dispatch notification: the PPI it is given is the one installed", Ppi == Located);
  // hello, later in the volume, has not run yet: its file is still found,
  // and nothing it does is visible here; the host checks the order.
  R.Text(R.Failures == 0 ? "piwalk: dispatch notification done\r\n"
                         : "piwalk: dispatch notification FAILED\r\n");
  return EFI_SUCCESS;
}

// The HOB list from the PHIT to the end HOB: every HOB 8-byte aligned and
// at least a header long; false when the walk does not end within Limit.
bool WalkHobs(VOID *List, UINT32 Limit, EFI_HOB_GENERIC_HEADER **End) {
  UINT8 *At = static_cast<UINT8 *>(List);
  for (UINT32 I = 0; I < Limit; ++I) {
    EFI_HOB_GENERIC_HEADER *H = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
    if ((reinterpret_cast<UINTN>(At) & 7) != 0 || H->HobLength < sizeof *H ||
        (H->HobLength & 7) != 0)
      return false;
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      *End = H;
      return true;
    }
    At += H->HobLength;
  }
  return false;
}

// The memory allocation HOB describing Base, or NULL.
const EFI_HOB_MEMORY_ALLOCATION *AllocationHob(VOID *List, EFI_PHYSICAL_ADDRESS Base) {
  UINT8 *At = static_cast<UINT8 *>(List);
  for (UINT32 I = 0; I < 100000; ++I) {
    const EFI_HOB_GENERIC_HEADER *H = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At);
    if (H->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || H->HobLength < sizeof *H) return nullptr;
    const auto *A = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(At);
    if (H->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
        A->AllocDescriptor.MemoryBaseAddress == Base)
      return A;
    At += H->HobLength;
  }
  return nullptr;
}

struct __attribute__((packed)) DescriptorTable {
  UINT16 Limit;
  UINT32 Base;
};

// A flat segment: base 0, limit 4 GiB in pages, present, 32-bit.
bool Flat(const DescriptorTable &Gdt, UINT16 Selector, bool Code) {
  if ((Selector & 4) != 0 || (Selector | 7) > Gdt.Limit || (Selector & ~7) == 0) return false;
  const UINT8 *D = reinterpret_cast<const UINT8 *>(Gdt.Base) + (Selector & ~7);
  const UINT32 Base = D[2] | D[3] << 8 | D[4] << 16 | UINT32(D[7]) << 24;
  const UINT32 Limit = D[0] | D[1] << 8 | (D[6] & 0x0F) << 16;
  const bool Present = (D[5] & 0x80) != 0, CodeOrData = (D[5] & 0x10) != 0;
  const bool IsCode = (D[5] & 0x08) != 0, Pages = (D[6] & 0x80) != 0, Big = (D[6] & 0x40) != 0;
  return Base == 0 && Limit == 0xFFFFF && Present && CodeOrData && IsCode == Code && Pages && Big;
}

UINT16 ReadSelector(int Which) {
  UINT16 S = 0;
  switch (Which) {
    case 0: __asm__ __volatile__("mov %%cs, %0" : "=r"(S)); break;
    case 1: __asm__ __volatile__("mov %%ds, %0" : "=r"(S)); break;
    case 2: __asm__ __volatile__("mov %%es, %0" : "=r"(S)); break;
    default: __asm__ __volatile__("mov %%ss, %0" : "=r"(S)); break;
  }
  return S;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                               const EFI_PEI_SERVICES **PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  Reporter R = {PeiServices, 0};
  EFI_STATUS St;

  // The table's header: its signature, a revision of the first major
  // version, HeaderSize the whole IA-32 table, CRC32 zero.
  R.Check("table: signature \"PEI SERV\"", S->Hdr.Signature == PEI_SERVICES_SIGNATURE);
  R.Check("table: HeaderSize 136", S->Hdr.HeaderSize == 136);
  R.Check("table: revision 1.x", (S->Hdr.Revision >> 16) == 1);
  R.Check("table: CRC32 0", S->Hdr.CRC32 == 0 && S->Hdr.Reserved == 0);
  R.Check("table: the CPU I/O and PCI configuration PPIs present",
          S->CpuIo != nullptr && S->PciCfg != nullptr);

  // The processor: the services pointer in the 4 bytes below the IDT's
  // base; protected mode without paging; flat 32-bit code and data.
  R.Check("IDT base - 4 holds the services pointer", ServicesFromIdt() == PeiServices);
  DescriptorTable Idt = {}, Gdt = {};
  __asm__ __volatile__("sidt %0" : "=m"(Idt));
  __asm__ __volatile__("sgdt %0" : "=m"(Gdt));
  R.Check("IDT: the 32 exception vectors", Idt.Limit >= 32 * 8 - 1);
  UINT32 Cr0 = 0;
  __asm__ __volatile__("smsw %0" : "=r"(Cr0));  // CR0's low half
  R.Check("CR0: protected mode", (Cr0 & 1) == 1);
  R.Check("CS: flat 32-bit code", Flat(Gdt, ReadSelector(0), true));
  R.Check("DS: flat data", Flat(Gdt, ReadSelector(1), false));
  R.Check("ES: flat data", Flat(Gdt, ReadSelector(2), false));
  R.Check("SS: flat data", Flat(Gdt, ReadSelector(3), false));

  // Pool for what the notifications keep.
  Context *C = nullptr;
  St = S->AllocatePool(PeiServices, sizeof(Context), reinterpret_cast<VOID **>(&C));
  R.Status("AllocatePool: the notifications' context", St, EFI_SUCCESS);
  if (St != EFI_SUCCESS || C == nullptr) {
    R.Text("piwalk: done\r\n");
    return CHECK_FAILED;
  }
  S->SetMem(C, sizeof(Context), 0);
  C->PeiServices = PeiServices;
  C->Lists[0].Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
  C->Lists[0].Guid = &Watched;
  C->Lists[0].Notify = OnCallback;
  C->Lists[1].Flags =
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  C->Lists[1].Guid = &Watched;
  C->Lists[1].Notify = OnDispatch;

  // NotifyPpi: NULL, a descriptor that is no notification, then the list.
  St = S->NotifyPpi(PeiServices, nullptr);
  R.Status("NotifyPpi: a NULL list", St, EFI_INVALID_PARAMETER);
  EFI_PEI_NOTIFY_DESCRIPTOR NotNotify[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Watched, OnCallback}};
  St = S->NotifyPpi(PeiServices, NotNotify);
  R.Status("NotifyPpi: a descriptor without a notify type", St, EFI_INVALID_PARAMETER);
  // Registered before the PPI exists: whether a callback registered for a
  // PPI already installed runs at once, the declarations do not say.
  St = S->NotifyPpi(PeiServices, C->Lists);
  R.Status("NotifyPpi: a callback and a dispatch notification", St, EFI_SUCCESS);
  R.Check("NotifyPpi: no callback before its PPI is installed", C->Callbacks == 0);

  // InstallPpi: NULL, a list whose second descriptor lacks the PPI flag,
  // then the watched PPI: its callback runs inside InstallPpi, the
  // dispatch notification waits.
  UINT32 PpiA = 0xA, PpiB = 0xB, Twin0 = 0, Twin1 = 1;
  St = S->InstallPpi(PeiServices, nullptr);
  R.Status("InstallPpi: a NULL list", St, EFI_INVALID_PARAMETER);
  EFI_PEI_PPI_DESCRIPTOR Half[2] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &Nobody, &PpiA},
                                    {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Nobody, &PpiA}};
  St = S->InstallPpi(PeiServices, Half);
  R.Status("InstallPpi: a list whose second descriptor lacks the PPI flag", St,
           EFI_INVALID_PARAMETER);
  EFI_PEI_PPI_DESCRIPTOR First[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Watched, &PpiA}};
  C->InsideInstall = 1;
  St = S->InstallPpi(PeiServices, First);
  C->InsideInstall = 0;
  R.Status("InstallPpi: the watched PPI", St, EFI_SUCCESS);
  R.Check("callback notification: run once, inside InstallPpi",
          C->Callbacks == 1 && C->CallbacksInside == 1);
  R.Check("callback notification: given the installed interface", C->CallbackPpi == &PpiA);
  R.Check("callback notification: given the services pointer", C->CallbackServices == PeiServices);
  R.Check("dispatch notification: not run while the module runs", C->Dispatches == 0);

  // ReInstallPpi: NULLs, one never installed, then the watched PPI
  // replaced: its callback runs again with the new interface.
  EFI_PEI_PPI_DESCRIPTOR Second[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Watched, &PpiB}};
  EFI_PEI_PPI_DESCRIPTOR Never[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Nobody, &PpiA}};
  EFI_PEI_PPI_DESCRIPTOR NoFlag[1] = {{EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Watched, &PpiB}};
  St = S->ReInstallPpi(PeiServices, nullptr, Second);
  R.Status("ReInstallPpi: a NULL OldPpi", St, EFI_INVALID_PARAMETER);
  St = S->ReInstallPpi(PeiServices, First, nullptr);
  R.Status("ReInstallPpi: a NULL NewPpi", St, EFI_INVALID_PARAMETER);
  St = S->ReInstallPpi(PeiServices, First, NoFlag);
  R.Status("ReInstallPpi: a NewPpi without the PPI flag", St, EFI_INVALID_PARAMETER);
  St = S->ReInstallPpi(PeiServices, Never, Second);
  R.Status("ReInstallPpi: an OldPpi never installed", St, EFI_NOT_FOUND);
  C->InsideInstall = 1;
  St = S->ReInstallPpi(PeiServices, First, Second);
  C->InsideInstall = 0;
  R.Status("ReInstallPpi: the watched PPI", St, EFI_SUCCESS);
  R.Check("callback notification: run again, inside ReInstallPpi",
          C->Callbacks == 2 && C->CallbacksInside == 2);
  R.Check("callback notification: given the new interface", C->CallbackPpi == &PpiB);

  // LocatePpi: the replacement (the descriptor is optional), instances of
  // one GUID installed twice in one list, and GUIDs nobody installed.
  VOID *Ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  St = S->LocatePpi(PeiServices, &Watched, 0, &Descriptor, &Ppi);
  R.Status("LocatePpi: the reinstalled PPI", St, EFI_SUCCESS);
  R.Check("LocatePpi: the new interface and its descriptor", Ppi == &PpiB && Descriptor == Second);
  Ppi = nullptr;
  St = S->LocatePpi(PeiServices, &Watched, 0, nullptr, &Ppi);
  R.Status("LocatePpi: no PpiDescriptor asked for", St, EFI_SUCCESS);
  R.Check("LocatePpi: the interface without its descriptor", Ppi == &PpiB);
  St = S->LocatePpi(PeiServices, &Watched, 1, nullptr, &Ppi);
  R.Status("LocatePpi: a second instance of a PPI installed once", St, EFI_NOT_FOUND);
  EFI_PEI_PPI_DESCRIPTOR Pair[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &Twice, &Twin0},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Twice, &Twin1}};
  St = S->InstallPpi(PeiServices, Pair);
  R.Status("InstallPpi: two descriptors of one GUID", St, EFI_SUCCESS);
  VOID *I0 = nullptr, *I1 = nullptr;
  St = S->LocatePpi(PeiServices, &Twice, 0, nullptr, &I0);
  R.Status("LocatePpi: instance 0", St, EFI_SUCCESS);
  St = S->LocatePpi(PeiServices, &Twice, 1, nullptr, &I1);
  R.Status("LocatePpi: instance 1", St, EFI_SUCCESS);
  R.Check("LocatePpi: instances in the order installed", I0 == &Twin0 && I1 == &Twin1);
  St = S->LocatePpi(PeiServices, &Twice, 2, nullptr, &I1);
  R.Status("LocatePpi: instance 2 of two", St, EFI_NOT_FOUND);
  St = S->LocatePpi(PeiServices, &Nobody, 0, nullptr, &Ppi);
  R.Status("LocatePpi: a GUID nobody installed", St, EFI_NOT_FOUND);

  // The boot mode, kept in the PHIT as well.
  EFI_BOOT_MODE Mode = 0xFF;
  St = S->GetBootMode(PeiServices, nullptr);
  R.Status("GetBootMode: a NULL BootMode", St, EFI_INVALID_PARAMETER);
  St = S->GetBootMode(PeiServices, &Mode);
  R.Status("GetBootMode", St, EFI_SUCCESS);
  const EFI_BOOT_MODE Before = Mode;
  St = S->SetBootMode(PeiServices, 0x20);  // BOOT_IN_RECOVERY_MODE
  R.Status("SetBootMode", St, EFI_SUCCESS);
  S->GetBootMode(PeiServices, &Mode);
  R.Check("GetBootMode: the mode SetBootMode set", Mode == 0x20);

  // HOBs: the list begins with the PHIT and ends with the end HOB, which
  // the PHIT points at; CreateHob fills in the header, keeps 8-byte
  // alignment and moves the end.
  // GetHobList, CreateHob and AllocatePool document no status for a NULL
  // output pointer; EFI_INVALID_PARAMETER, as the services that do
  // document one return, is what a caller can test for instead of a fault.
  VOID *Hobs = nullptr;
  St = S->GetHobList(PeiServices, nullptr);
  R.Status("GetHobList: a NULL HobList", St, EFI_INVALID_PARAMETER);
  St = S->GetHobList(PeiServices, &Hobs);
  R.Status("GetHobList", St, EFI_SUCCESS);
  auto *Phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Hobs);
  EFI_HOB_GENERIC_HEADER *End = nullptr;
  R.Check("HOB list: begins with the PHIT", Phit != nullptr &&
                                                Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF &&
                                                Phit->Header.HobLength == sizeof *Phit);
  R.Check("HOB list: walks to its end HOB, 8-byte aligned", WalkHobs(Hobs, 100000, &End));
  R.Check("PHIT: EfiEndOfHobList is the end HOB",
          End != nullptr && Phit->EfiEndOfHobList == reinterpret_cast<UINTN>(End));
  R.Check("PHIT: the boot mode SetBootMode set", Phit->BootMode == 0x20);
  S->SetBootMode(PeiServices, Before);
  VOID *Hob = nullptr;
  St = S->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, 30, nullptr);
  R.Status("CreateHob: a NULL Hob", St, EFI_INVALID_PARAMETER);
  St = S->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, 30, &Hob);
  R.Status("CreateHob: a GUID extension HOB of 30 bytes", St, EFI_SUCCESS);
  auto *Made = static_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
  R.Check("CreateHob: its header filled in",
          Made != nullptr && Made->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Made->HobLength >= 30);
  End = nullptr;
  R.Check("CreateHob: the list still walks to its end HOB", WalkHobs(Hobs, 100000, &End));
  R.Check("CreateHob: the end HOB follows it, and the PHIT says so",
          End != nullptr &&
              reinterpret_cast<UINT8 *>(End) == reinterpret_cast<UINT8 *>(Made) + Made->HobLength &&
              Phit->EfiEndOfHobList == reinterpret_cast<UINTN>(End));

  // Volumes: the boot volume first, nothing past the one volume. Files:
  // the declarations do not say whether EFI_FV_FILETYPE_ALL includes pad
  // files; this volume has none.
  EFI_PEI_FV_HANDLE Volume = nullptr, Other = nullptr;
  St = S->FfsFindNextVolume(PeiServices, 0, nullptr);
  R.Status("FfsFindNextVolume: a NULL VolumeHandle", St, EFI_INVALID_PARAMETER);
  St = S->FfsFindNextVolume(PeiServices, 0, &Volume);
  R.Status("FfsFindNextVolume: instance 0", St, EFI_SUCCESS);
  R.Check("FfsFindNextVolume: a volume header (\"_FVH\" at byte 40)",
          Volume != nullptr &&
              *reinterpret_cast<UINT32 *>(static_cast<UINT8 *>(Volume) + 40) == 0x4856465F);
  St = S->FfsFindNextVolume(PeiServices, 1, &Other);
  R.Status("FfsFindNextVolume: instance 1 of one", St, EFI_NOT_FOUND);

  // Files: from a NULL handle, by type, in volume order.
  EFI_PEI_FILE_HANDLE File = nullptr;
  St = S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File);
  R.Status("FfsFindNextFile: the first PEIM", St, EFI_SUCCESS);
  R.Check("FfsFindNextFile: the first PEIM is this module's file", File == FileHandle);
  St = S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File);
  R.Status("FfsFindNextFile: the second PEIM", St, EFI_SUCCESS);
  EFI_PEI_FILE_HANDLE HelloFile = File;
  St = S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEIM, Volume, &File);
  R.Status("FfsFindNextFile: past the last PEIM", St, EFI_NOT_FOUND);
  File = nullptr;
  St = S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_PEI_CORE, Volume, &File);
  R.Status("FfsFindNextFile: a type no file has", St, EFI_NOT_FOUND);
  File = nullptr;
  UINT32 Files = 0;
  while (Files < 100 &&
         S->FfsFindNextFile(PeiServices, EFI_FV_FILETYPE_ALL, Volume, &File) == EFI_SUCCESS)
    ++Files;
  R.Check("FfsFindNextFile: EFI_FV_FILETYPE_ALL finds the two files", Files == 2);

  // By name, taking no services pointer.
  EFI_PEI_FILE_HANDLE Found = nullptr;
  St = S->FfsFindFileByName(nullptr, Volume, &Found);
  R.Status("FfsFindFileByName: a NULL FileName", St, EFI_INVALID_PARAMETER);
  St = S->FfsFindFileByName(&Mine, nullptr, &Found);
  R.Status("FfsFindFileByName: a NULL VolumeHandle", St, EFI_INVALID_PARAMETER);
  St = S->FfsFindFileByName(&Mine, Volume, nullptr);
  R.Status("FfsFindFileByName: a NULL FileHandle", St, EFI_INVALID_PARAMETER);
  St = S->FfsFindFileByName(&Nobody, Volume, &Found);
  R.Status("FfsFindFileByName: a name no file has", St, EFI_NOT_FOUND);
  St = S->FfsFindFileByName(&Hello, Volume, &Found);
  R.Status("FfsFindFileByName: hello", St, EFI_SUCCESS);
  R.Check("FfsFindFileByName: hello's handle as FfsFindNextFile gave it", Found == HelloFile);

  // Sections: this module's TE image and name, hello's PE32 image.
  VOID *Data = nullptr;
  St = S->FfsFindSectionData(PeiServices, EFI_SECTION_TE, FileHandle, &Data);
  R.Status("FfsFindSectionData: the TE image", St, EFI_SUCCESS);
  R.Check("FfsFindSectionData: the TE header (\"VZ\")",
          Data != nullptr && *static_cast<UINT16 *>(Data) == 0x5A56);
  St = S->FfsFindSectionData(PeiServices, EFI_SECTION_USER_INTERFACE, FileHandle, &Data);
  R.Status("FfsFindSectionData: the user-interface name", St, EFI_SUCCESS);
  const UINT16 *Name = static_cast<const UINT16 *>(Data);
  R.Check("FfsFindSectionData: the name \"piwalk\" in UCS-2",
          St == EFI_SUCCESS && Name[0] == 'p' && Name[5] == 'k' && Name[6] == 0);
  St = S->FfsFindSectionData(PeiServices, EFI_SECTION_PE32, FileHandle, &Data);
  R.Status("FfsFindSectionData: a section type the file lacks", St, EFI_NOT_FOUND);
  St = S->FfsFindSectionData(PeiServices, EFI_SECTION_PE32, HelloFile, &Data);
  R.Status("FfsFindSectionData: hello's PE32 image", St, EFI_SUCCESS);
  R.Check("FfsFindSectionData: the PE32 image's \"MZ\"",
          St == EFI_SUCCESS && *static_cast<UINT16 *>(Data) == 0x5A4D);
  UINT32 Authentication = 0xFF;
  St = S->FindSectionData3(PeiServices, EFI_SECTION_TE, 0, FileHandle, &Data, &Authentication);
  R.Status("FindSectionData3: instance 0 of the TE image", St, EFI_SUCCESS);
  R.Check("FindSectionData3: nothing authenticated, status 0", Authentication == 0);
  St = S->FindSectionData3(PeiServices, EFI_SECTION_TE, 1, FileHandle, &Data, &Authentication);
  R.Status("FindSectionData3: instance 1 of one", St, EFI_NOT_FOUND);

  // File and volume information, taking no services pointer.
  EFI_FV_FILE_INFO Info = {};
  St = S->FfsGetFileInfo(FileHandle, nullptr);
  R.Status("FfsGetFileInfo: a NULL FileInfo", St, EFI_INVALID_PARAMETER);
  St = S->FfsGetFileInfo(nullptr, &Info);
  R.Status("FfsGetFileInfo: a NULL FileHandle", St, EFI_INVALID_PARAMETER);
  St = S->FfsGetFileInfo(static_cast<UINT8 *>(FileHandle) + 4, &Info);
  R.Status("FfsGetFileInfo: a handle that is no file", St, EFI_INVALID_PARAMETER);
  St = S->FfsGetFileInfo(FileHandle, &Info);
  R.Status("FfsGetFileInfo", St, EFI_SUCCESS);
  R.Check("FfsGetFileInfo: name and type",
          Same(Info.FileName, Mine) && Info.FileType == EFI_FV_FILETYPE_PEIM);
  R.Check("FfsGetFileInfo: memory-mapped",
          (Info.FileAttributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED) != 0);
  R.Check("FfsGetFileInfo: the data holds the TE section found",
          Info.Buffer != nullptr && Info.Buffer < Data &&
              static_cast<UINT8 *>(Data) < static_cast<UINT8 *>(Info.Buffer) + Info.BufferSize);
  EFI_FV_FILE_INFO2 Info2 = {};
  Info2.AuthenticationStatus = 0xFF;
  St = S->FfsGetFileInfo2(FileHandle, &Info2);
  R.Status("FfsGetFileInfo2", St, EFI_SUCCESS);
  R.Check("FfsGetFileInfo2: as FfsGetFileInfo, authentication status 0",
          Info2.Buffer == Info.Buffer && Info2.BufferSize == Info.BufferSize &&
              Info2.AuthenticationStatus == 0);
  St = S->FfsGetFileInfo2(FileHandle, nullptr);
  R.Status("FfsGetFileInfo2: a NULL FileInfo", St, EFI_INVALID_PARAMETER);
  EFI_FV_INFO VolumeInfo = {};
  St = S->FfsGetVolumeInfo(Volume, nullptr);
  R.Status("FfsGetVolumeInfo: a NULL VolumeInfo", St, EFI_INVALID_PARAMETER);
  St = S->FfsGetVolumeInfo(static_cast<UINT8 *>(Volume) + 16, &VolumeInfo);
  R.Status("FfsGetVolumeInfo: a handle that is no volume", St, EFI_INVALID_PARAMETER);
  St = S->FfsGetVolumeInfo(Volume, &VolumeInfo);
  R.Status("FfsGetVolumeInfo", St, EFI_SUCCESS);
  const UINT8 *Header = static_cast<const UINT8 *>(Volume);
  R.Check("FfsGetVolumeInfo: the second file system", Same(VolumeInfo.FvFormat, FFS2));
  R.Check("FfsGetVolumeInfo: start, size and attributes of the header",
          VolumeInfo.FvStart == Volume &&
              VolumeInfo.FvSize == *reinterpret_cast<const UINT64 *>(Header + 32) &&
              VolumeInfo.FvAttributes == *reinterpret_cast<const UINT32 *>(Header + 44));

  // Shadowing: a handle that is no file.
  St = S->RegisterForShadow(nullptr);
  R.Status("RegisterForShadow: a NULL FileHandle", St, EFI_NOT_FOUND);
  St = S->RegisterForShadow(static_cast<UINT8 *>(FileHandle) + 4);
  R.Status("RegisterForShadow: a handle that is no file", St, EFI_NOT_FOUND);

  // Permanent memory: ranges no system has.
  St = S->InstallPeiMemory(PeiServices, 0x100000, 0);
  R.Status("InstallPeiMemory: an empty range", St, EFI_INVALID_PARAMETER);
  St = S->InstallPeiMemory(PeiServices, 0xFFFFF000, 0x2000);
  R.Status("InstallPeiMemory: a range past 4 GiB", St, EFI_INVALID_PARAMETER);

  // Pages: every memory type the declarations list, each with its
  // allocation HOB, and the ones they leave out.
  static const EFI_MEMORY_TYPE_VALUE Allowed[] = {0, 1, 2, 3, 4, 5, 6, 9, 10};
  static const EFI_MEMORY_TYPE_VALUE Refused[] = {7, 8, 11, 12, 13, 14, 15, 0x70000000, 0x80000000};
  EFI_PHYSICAL_ADDRESS Pages = 0;
  for (EFI_MEMORY_TYPE_VALUE Type : Allowed) {
    Pages = 0;
    St = S->AllocatePages(PeiServices, Type, 1, &Pages);
    R.Status("AllocatePages: a type the declarations list", St, EFI_SUCCESS);
    const EFI_HOB_MEMORY_ALLOCATION *A = AllocationHob(Hobs, Pages);
    R.Check("AllocatePages: a page-aligned page below the free memory top",
            Pages != 0 && (Pages & 0xFFF) == 0 && Pages >= Phit->EfiFreeMemoryTop);
    R.Check("AllocatePages: its memory allocation HOB, of its type",
            A != nullptr && A->AllocDescriptor.MemoryLength == 0x1000 &&
                A->AllocDescriptor.MemoryType == Type);
  }
  for (EFI_MEMORY_TYPE_VALUE Type : Refused) {
    St = S->AllocatePages(PeiServices, Type, 1, &Pages);
    R.Status("AllocatePages: a type the declarations leave out", St, EFI_INVALID_PARAMETER);
  }
  St = S->AllocatePages(PeiServices, EfiBootServicesData, 0x100000, &Pages);
  R.Status("AllocatePages: 4 GiB of pages", St, EFI_OUT_OF_RESOURCES);

  // Pages given back: only what AllocatePages gave, whole pages. A core
  // that does not offer the service answers EFI_UNSUPPORTED to each call.
  Pages = 0;
  S->AllocatePages(PeiServices, EfiBootServicesData, 2, &Pages);
  St = S->FreePages(PeiServices, Pages + 0x10, 1);
  if (St == EFI_UNSUPPORTED) {
    R.Status("FreePages: not offered, every call", S->FreePages(PeiServices, Pages, 2),
             EFI_UNSUPPORTED);
  } else {
    R.Status("FreePages: an address not on a page", St, EFI_INVALID_PARAMETER);
    St = S->FreePages(PeiServices, 0x00200000, 1);
    R.Status("FreePages: pages never allocated", St, EFI_NOT_FOUND);
    St = S->FreePages(PeiServices, Pages, 2);
    R.Status("FreePages: the two pages allocated", St, EFI_SUCCESS);
    St = S->FreePages(PeiServices, Pages, 2);
    R.Status("FreePages: the same pages again", St, EFI_NOT_FOUND);
  }

  // Pool: 8-byte aligned data of a memory pool HOB; a size no HOB holds.
  VOID *Pool = nullptr;
  St = S->AllocatePool(PeiServices, 24, nullptr);
  R.Status("AllocatePool: a NULL Buffer", St, EFI_INVALID_PARAMETER);
  St = S->AllocatePool(PeiServices, 0x10000, &Pool);
  R.Status("AllocatePool: 64 KiB, more than a HOB holds", St, EFI_OUT_OF_RESOURCES);
  St = S->AllocatePool(PeiServices, 20, &Pool);
  R.Status("AllocatePool: 20 bytes", St, EFI_SUCCESS);
  const auto *PoolHob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(
      static_cast<UINT8 *>(Pool) - sizeof(EFI_HOB_GENERIC_HEADER));
  R.Check("AllocatePool: 8-byte aligned, the data of a memory pool HOB",
          Pool != nullptr && (reinterpret_cast<UINTN>(Pool) & 7) == 0 &&
              PoolHob->HobType == EFI_HOB_TYPE_MEMORY_POOL && PoolHob->HobLength >= 28);

  // CopyMem and SetMem take no services pointer; CopyMem copies
  // overlapping buffers as if through a temporary, as the boot service of
  // the same name does (the PEI text is silent on overlap).
  UINT8 *P = static_cast<UINT8 *>(Pool);
  S->SetMem(P, 20, 0x5A);
  R.Check("SetMem: the bytes filled", P[0] == 0x5A && P[19] == 0x5A);
  for (UINT32 I = 0; I < 10; ++I) P[I] = UINT8(I);
  S->CopyMem(P + 2, P, 8);
  R.Check("CopyMem: overlapping, upward", P[2] == 0 && P[9] == 7);
  S->CopyMem(P, P + 2, 8);
  R.Check("CopyMem: overlapping, downward", P[0] == 0 && P[7] == 7);

  // Status codes: the caller's ID and the data are optional; a core with no
  // status code provider answers EFI_NOT_AVAILABLE_YET.
  St = S->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, 0x03020000, 0, nullptr, nullptr);
  R.Check("ReportStatusCode: no CallerId, no data",
          St == EFI_SUCCESS || St == EFI_NOT_AVAILABLE_YET);
  St = S->ReportStatusCode(PeiServices, EFI_PROGRESS_CODE, 0x03020001, 0, &Mine, nullptr);
  R.Check("ReportStatusCode: with its CallerId", St == EFI_SUCCESS || St == EFI_NOT_AVAILABLE_YET);

  // The CPU I/O PPI from the table's slot: a block write and read of pool
  // memory, the single accesses, and the widths and ranges it refuses.
  const EFI_PEI_CPU_IO_PPI *Io = S->CpuIo;
  UINT32 Words[2] = {0x11223344, 0x55667788}, Back[2] = {0, 0};
  const UINT64 At = reinterpret_cast<UINTN>(P);
  St = Io->Mem.Write(PeiServices, Io, 2, At, 2, Words);
  R.Status("CpuIo Mem.Write: two 32-bit words", St, EFI_SUCCESS);
  St = Io->Mem.Read(PeiServices, Io, 2, At, 2, Back);
  R.Status("CpuIo Mem.Read: two 32-bit words", St, EFI_SUCCESS);
  R.Check("CpuIo Mem.Read: what Mem.Write stored", Back[0] == Words[0] && Back[1] == Words[1]);
  Io->MemWrite16(PeiServices, Io, At, 0xBEEF);
  R.Check("CpuIo MemRead16: what MemWrite16 stored", Io->MemRead16(PeiServices, Io, At) == 0xBEEF);
  R.Check("CpuIo MemRead32: the word around it", Io->MemRead32(PeiServices, Io, At) == 0x1122BEEF);
  St = Io->Mem.Read(PeiServices, Io, EfiPeiCpuIoWidthMaximum, At, 1, Back);
  R.Status("CpuIo Mem.Read: width EfiPeiCpuIoWidthMaximum", St, EFI_INVALID_PARAMETER);
  St = Io->Io.Write(PeiServices, Io, 13, COM1 + 7, 1, Back);
  R.Status("CpuIo Io.Write: a width past the last", St, EFI_INVALID_PARAMETER);
  St = Io->Mem.Read(PeiServices, Io, 2, 0xFFFFFFFE, 1, Back);
  R.Status("CpuIo Mem.Read: 4 bytes across 4 GiB", St, EFI_UNSUPPORTED);
  St = Io->Io.Read(PeiServices, Io, 1, 0xFFFF, 1, Back);
  R.Status("CpuIo Io.Read: 2 bytes across the last port", St, EFI_UNSUPPORTED);
  St = Io->Io.Read(PeiServices, Io, 0, 0x10000, 1, Back);
  R.Status("CpuIo Io.Read: a port past the 64 KiB", St, EFI_UNSUPPORTED);
  // The scratch register of COM1 written and read back through the block
  // functions, a FIFO of one byte.
  UINT8 Scratch = 0x3C, Read = 0;
  St = Io->Io.Write(PeiServices, Io, EfiPeiCpuIoWidthFifoUint8, COM1 + 7, 1, &Scratch);
  R.Status("CpuIo Io.Write: the UART's scratch register", St, EFI_SUCCESS);
  St = Io->Io.Read(PeiServices, Io, EfiPeiCpuIoWidthUint8, COM1 + 5, 1, &Read);
  R.Status("CpuIo Io.Read: the UART's line status", St, EFI_SUCCESS);
  R.Check("CpuIo Io.Read: the transmitter is ready", (Read & LSR_THRE) != 0);

  // The PCI configuration PPI from the table's slot: segment 0, the
  // function the host names, an empty slot, and a width it refuses.
  const EFI_PEI_PCI_CFG2_PPI *Pci = S->PciCfg;
  R.Check("PciCfg: segment 0", Pci->Segment == 0);
  UINT32 Id = 0;
  St = Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0), &Id);
  R.Status("PciCfg Read: 00:1F.0's identity", St, EFI_SUCCESS);
  R.Check("PciCfg Read: vendor 0x1234, device 0x5678", Id == 0x56781234);
  UINT16 Vendor = 0;
  St = Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint16, PciCfgAddress(0, 3, 0, 0), &Vendor);
  R.Status("PciCfg Read: an empty slot", St, EFI_SUCCESS);
  R.Check("PciCfg Read: an empty slot reads all ones", Vendor == 0xFFFF);
  St = Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthMaximum, PciCfgAddress(0, 0x1F, 0, 0), &Id);
  R.Status("PciCfg Read: width EfiPeiPciCfgWidthMaximum", St, EFI_INVALID_PARAMETER);
  UINT32 Set = 0x0F, Clear = 0xF0;
  St = Pci->Write(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Id);
  R.Status("PciCfg Write: register 0x40", St, EFI_SUCCESS);
  St = Pci->Modify(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Set,
                   &Clear);
  R.Status("PciCfg Modify: register 0x40", St, EFI_SUCCESS);
  St = Pci->Read(PeiServices, Pci, EfiPeiPciCfgWidthUint32, PciCfgAddress(0, 0x1F, 0, 0x40), &Id);
  R.Check("PciCfg Modify: bits cleared, then set", St == EFI_SUCCESS && Id == 0x5678120F);

  // Out of resources: the PPI database and the notification list fill up
  // in the end; each refuses with EFI_OUT_OF_RESOURCES, not a fault.
  EFI_PEI_PPI_DESCRIPTOR Many[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Flood, &PpiA}};
  St = EFI_SUCCESS;
  for (UINT32 I = 0; I < 1000000 && St == EFI_SUCCESS; ++I) St = S->InstallPpi(PeiServices, Many);
  R.Status("InstallPpi: once the PPI database is full", St, EFI_OUT_OF_RESOURCES);
  EFI_PEI_NOTIFY_DESCRIPTOR Watch[1] = {
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Nobody,
       OnCallback}};
  St = EFI_SUCCESS;
  for (UINT32 I = 0; I < 1000000 && St == EFI_SUCCESS; ++I) St = S->NotifyPpi(PeiServices, Watch);
  R.Status("NotifyPpi: once the notification list is full", St, EFI_OUT_OF_RESOURCES);

  R.Text(R.Failures == 0 ? "piwalk: done\r\n" : "piwalk: done, with mismatches\r\n");
  C->EntryReturned = 1;
  return R.Failures == 0 ? EFI_SUCCESS : CHECK_FAILED;
}
