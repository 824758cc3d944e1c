// Simulated backend: the platform functions over the device model. Host-only
// code: it may use the standard library freely, unlike the module.
#include "sim/simulated.h"

#include "platform/platform.h"
#include "sim/boot_mode.h"

namespace sim {
namespace {

// The platform functions have no parameter for a context, so they all share this one state, built
// on first use. Whatever one test leaves in it stays until Reset.
State &Global() {
  static State S;
  return S;
}

EFI_STATUS EFIAPI SimGetBootMode(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  State &S = Global();
  const BootModeAnswer A =
      AnswerGetBootMode(BootMode == nullptr, S.Cfg.BootMode, S.Cfg.BootModeStatus);
  if (A.Stores) *BootMode = A.Mode;
  S.Append(BootModeRecord(A));
  return A.Status;
}

EFI_PEI_SERVICES Table = {
    {0x5652455320494550ull /* "PEI SERV" */, 0, sizeof(EFI_PEI_SERVICES), 0, 0},
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SimGetBootMode,
    nullptr};
// Services are passed as a pointer to a table pointer, so that pointer needs storage that outlives
// the call.
const EFI_PEI_SERVICES *TablePointer = &Table;

}  // namespace

void Reset(const Config &Cfg) {
  State &S = Global();
  // This also clears the log, the index registers and the count of landed writes, so the
  // configuration has to be applied after it.
  S = State{};
  S.Cfg = Cfg;
  S.Tsc = Cfg.TscStart;
  S.Leaf = Leaf15{Cfg.Cpuid15Eax, Cfg.Cpuid15Ebx, Cfg.Cpuid15Ecx};
  S.LogCounter = Cfg.RecordTscReads;
  S.CutAfterCmosWrites = Cfg.CutAfterCmosWrites;
  // These values are BCD already and go in as they are. Seconds, weekday, year and century stay
  // zero.
  S.StandardCmos[RTC_MONTH] = Cfg.RtcMonthBcd;
  S.StandardCmos[RTC_DAY_OF_MONTH] = Cfg.RtcDayBcd;
  S.StandardCmos[RTC_HOURS] = Cfg.RtcHourBcd;
  S.StandardCmos[RTC_MINUTES] = Cfg.RtcMinuteBcd;
}

void Reboot(const Config &Cfg) {
  State &S = Global();
  // Copied by value before Reset wipes the bank. Cfg is read after the wipe too, so pass a copy of
  // Current().Cfg, not the member itself.
  auto Cmos = S.ExtendedCmos;
  Reset(Cfg);
  S.ExtendedCmos = Cmos;
}

State &Current() { return Global(); }

const EFI_PEI_SERVICES **Services() { return &TablePointer; }

std::vector<Access> Filter(AccessKind Kind) {
  std::vector<Access> Out;
  for (const Access &A : Global().Log) {
    if (A.Kind == Kind) Out.push_back(A);
  }
  return Out;
}

std::vector<CmosOp> CmosOps() { return CmosOps(Global().Log); }

}  // namespace sim

UINT8 PortRead8(UINT16 Port) {
  // An absent port floats high.
  return sim::Global().PortIn(Port).value_or(0xFF);
}

VOID PortWrite8(UINT16 Port, UINT8 Value) { sim::Global().PortOut(Port, Value); }

VOID MmioWrite32(UINTN Address, UINT32 Value) {
  sim::Global().PadWrite(static_cast<uint32_t>(Address), Value, 4);
}

VOID CpuidRead(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  const sim::CpuidResult R = sim::Global().Cpuid(Leaf);
  Registers->Eax = R.Eax;
  Registers->Ebx = R.Ebx;
  Registers->Ecx = R.Ecx;
  Registers->Edx = R.Edx;
}

UINT64 ReadTsc() {
  sim::State &S = sim::Global();
  const UINT64 Value = S.ReadCounter();
  // The step comes after the read: with the defaults the first call returns 1000000 and the second
  // 1000001.
  S.Tsc += S.Cfg.TscStepPerRead;
  return Value;
}

VOID CpuPause() {
  sim::State &S = sim::Global();
  S.Pause(S.Cfg.TscStepPerPause);
}

EFI_STATUS PeiServicesGetBootMode(const EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}
