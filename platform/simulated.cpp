// Simulated backend implementation. Host-only code: it may use the standard
// library freely, unlike the module.
#include "platform/simulated.h"

#include <cstdio>

#include "platform/platform.h"

namespace sim {
namespace {

State &Global() {
  static State S;
  return S;
}

void Record(AccessKind Kind, uint32_t Address, uint64_t Value, uint32_t Extra = 0) {
  State &S = Global();
  S.Log.push_back(Access{Kind, Address, Value, S.Tsc, Extra});
}

EFI_STATUS EFIAPI SimGetBootMode(const EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  // The mode is stored even when the configured status is an error, so a caller that skips the
  // status check would act on it.
  State &S = Global();
  *BootMode = S.Cfg.BootMode;
  Record(AccessKind::GetBootMode, 0, S.Cfg.BootMode, S.Cfg.BootModeStatus);
  return S.Cfg.BootModeStatus;
}

// Initialised by position: four null PPI services, then GetBootMode. SetBootMode is null as well,
// so a test must not call it.
EFI_PEI_SERVICES Table = {
    {0x5652455320494550ull /* "PEI SERV" */, 0, sizeof(EFI_PEI_SERVICES), 0, 0},
    nullptr, nullptr, nullptr, nullptr, SimGetBootMode, nullptr};
const EFI_PEI_SERVICES *TablePointer = &Table;

void ApplyRtc(State &S) {
  S.StandardCmos[0x08] = S.Cfg.RtcMonthBcd;
  S.StandardCmos[0x07] = S.Cfg.RtcDayBcd;
  S.StandardCmos[0x04] = S.Cfg.RtcHourBcd;
  S.StandardCmos[0x02] = S.Cfg.RtcMinuteBcd;
}

}  // namespace

void Reset(const Config &Cfg) {
  State &S = Global();
  S = State{};
  S.Cfg = Cfg;
  S.Tsc = Cfg.TscStart;
  ApplyRtc(S);
}

void Reboot(const Config &Cfg) {
  State &S = Global();
  // Copied out first because Reset clears the whole state. Only this bank survives: the RTC
  // registers are reloaded from Cfg, and CmosWritesLanded restarts at 0, so a power cut is counted
  // afresh for each boot.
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

std::vector<CmosOp> CmosOps() {
  std::vector<CmosOp> Ops;
  const auto &Log = Global().Log;
  for (size_t I = 0; I + 1 < Log.size(); ++I) {
    const Access &Index = Log[I];
    const Access &Data = Log[I + 1];
    if (Index.Kind == AccessKind::PortWrite && Index.Address == 0x72 && Data.Address == 0x73 &&
        (Data.Kind == AccessKind::PortWrite || Data.Kind == AccessKind::PortRead)) {
      // A write of 0x10 to port 0x72 followed by a write of 0xAB to port 0x73 gives {true, 0x10,
      // 0xAB}. Extra is not examined, so writes dropped by a power cut are listed too.
      Ops.push_back(CmosOp{Data.Kind == AccessKind::PortWrite, (uint8_t)Index.Value,
                           (uint8_t)Data.Value});
      ++I;
    }
  }
  return Ops;
}

std::string Describe(const Access &A) {
  char Line[128];
  switch (A.Kind) {
    case AccessKind::PortRead:
      std::snprintf(Line, sizeof Line, "in   port 0x%02X -> 0x%02X", A.Address, (unsigned)A.Value);
      break;
    case AccessKind::PortWrite:
      std::snprintf(Line, sizeof Line, "out  port 0x%02X <- 0x%02X", A.Address, (unsigned)A.Value);
      break;
    case AccessKind::MmioWrite:
      std::snprintf(Line, sizeof Line, "mmio 0x%08X <- 0x%08X", A.Address, (unsigned)A.Value);
      break;
    case AccessKind::Cpuid:
      // Value is unpacked as EBX:EAX: an EBX of 157 and an EAX of 2 are logged as 0x9D00000002.
      std::snprintf(Line, sizeof Line, "cpuid 0x%X -> eax=%u ebx=%u ecx=%u", A.Address,
                    (unsigned)A.Value, (unsigned)(A.Value >> 32), A.Extra);
      break;
    case AccessKind::TscRead:
      std::snprintf(Line, sizeof Line, "rdtsc -> %llu", (unsigned long long)A.Value);
      break;
    case AccessKind::Pause:
      std::snprintf(Line, sizeof Line, "pause");
      break;
    case AccessKind::GetBootMode:
      std::snprintf(Line, sizeof Line, "GetBootMode -> mode 0x%02X status 0x%08X",
                    (unsigned)A.Value, A.Extra);
      break;
  }
  return Line;
}

}  // namespace sim

using sim::AccessKind;

UINT8 PortRead8(UINT16 Port) {
  sim::State &S = sim::Global();
  UINT8 Value = 0xFF;  // an absent port floats high
  if (Port == 0x71) {
    // Bit 7 of the index is not part of the register number: 0x84 selects register 0x04. The mask
    // also keeps the index inside the 128 entries.
    Value = S.StandardCmos[S.StandardIndex & 0x7F];
  } else if (Port == 0x73) {
    Value = S.ExtendedCmos[S.ExtendedIndex];
  } else if (Port == 0x70 || Port == 0x72) {
    Value = Port == 0x70 ? S.StandardIndex : S.ExtendedIndex;
  }
  sim::Record(AccessKind::PortRead, Port, Value);
  return Value;
}

VOID PortWrite8(UINT16 Port, UINT8 Value) {
  sim::State &S = sim::Global();
  if (Port == 0x70) {
    S.StandardIndex = Value;
  } else if (Port == 0x71) {
    S.StandardCmos[S.StandardIndex & 0x7F] = Value;
  } else if (Port == 0x72) {
    S.ExtendedIndex = Value;
  } else if (Port == 0x73) {
    // Checked before the store: with a limit of 2 the first two data writes land and the third is
    // dropped, and a limit of 0 drops them all. Index writes and reads keep working after the cut.
    if (S.Cfg.CutAfterCmosWrites && S.CmosWritesLanded >= *S.Cfg.CutAfterCmosWrites) {
      sim::Record(AccessKind::PortWrite, Port, Value, 1);
      return;
    }
    S.ExtendedCmos[S.ExtendedIndex] = Value;
    ++S.CmosWritesLanded;
  }
  sim::Record(AccessKind::PortWrite, Port, Value);
}

VOID MmioWrite32(UINTN Address, UINT32 Value) {
  sim::Record(AccessKind::MmioWrite, (uint32_t)Address, Value);
}

VOID CpuidRead(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  sim::State &S = sim::Global();
  UINT32 A = 0, B = 0, C = 0;
  if (Leaf == 0x15) {
    A = S.Cfg.Cpuid15Eax;
    B = S.Cfg.Cpuid15Ebx;
    C = S.Cfg.Cpuid15Ecx;
  }
  *Eax = A;
  *Ebx = B;
  *Ecx = C;
  *Edx = 0;
  sim::Record(AccessKind::Cpuid, Leaf, ((uint64_t)B << 32) | A, C);
}

UINT64 ReadTsc() {
  sim::State &S = sim::Global();
  UINT64 Value = S.Tsc;
  // Recorded before the counter advances, so the entry's Tsc stamp equals the value returned.
  if (S.Cfg.RecordTscReads) sim::Record(AccessKind::TscRead, 0, Value);
  S.Tsc += S.Cfg.TscStepPerRead;
  return Value;
}

VOID CpuPause() {
  sim::State &S = sim::Global();
  // After a Reset, simulated time moves only through reads and pauses; with both steps 0,
  // WaitTscTicks would never end. At 1884000000 Hz a 100000 us wait is 188400000 ticks, about
  // 18800 pauses of the default step.
  S.Tsc += S.Cfg.TscStepPerPause;
  if (S.Cfg.RecordTscReads) sim::Record(AccessKind::Pause, 0, S.Tsc);
}

EFI_STATUS PeiServicesGetBootMode(const EFI_PEI_SERVICES **PeiServices,
                                  EFI_BOOT_MODE *BootMode) {
  return (*PeiServices)->GetBootMode(PeiServices, BootMode);
}
