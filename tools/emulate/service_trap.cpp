#include "tools/emulate/service_trap.h"

#include <cstring>

#include <fmt/core.h>

#include "tools/emulate/host_page.h"

namespace pulsetrail::emu {

namespace {

const char *ServiceName(uint32_t Index) { return ServiceInfo(Index).Name; }

}  // namespace

void ServiceTrap::WritePage() {
  // The services table: header, then one trap address per service.
  std::vector<uint8_t> Page(0x1000, 0xF4);  // HLT wherever a trap is not served
  auto Put32 = [&](uint32_t Address, uint32_t V) {
    std::memcpy(&Page[Address - HOST_PAGE], &V, 4);
  };
  Put32(SERVICES_POINTER, SERVICES_TABLE);
  std::memcpy(&Page[SERVICES_TABLE - HOST_PAGE], &PEI_SERVICES_SIGNATURE, 8);
  Put32(SERVICES_TABLE + 8, PEI_SERVICES_REVISION);
  Put32(SERVICES_TABLE + 12, PEI_SERVICES_TABLE_SIZE);  // HeaderSize: the whole table
  Put32(SERVICES_TABLE + 16, 0);                        // CRC32: not kept for this table
  Put32(SERVICES_TABLE + 20, 0);
  for (uint32_t I = 0; I < SERVICE_COUNT; ++I) {
    Put32(SERVICES_TABLE + 24 + 4 * I, SERVICE_TRAPS + 4 * I);
  }
  // CpuIo and PciCfg hold the PPIs themselves, not functions.
  Put32(SERVICES_TABLE + ServiceOffset(PeiService::CpuIo), CPU_IO_PPI);
  Put32(SERVICES_TABLE + ServiceOffset(PeiService::PciCfg), PCI_CFG_PPI);
  for (uint32_t I = 0; I < CPU_IO_FUNCTIONS; ++I) Put32(CPU_IO_PPI + 4 * I, CPU_IO_TRAPS + 4 * I);
  for (uint32_t I = 0; I < PCI_CFG_FUNCTIONS; ++I) {
    Put32(PCI_CFG_PPI + 4 * I, PCI_CFG_TRAPS + 4 * I);
  }
  Put32(PCI_CFG_PPI + 4 * PCI_CFG_FUNCTIONS, 0);  // Segment 0
  CheckEngine(uc_mem_write(Core.Uc, HOST_PAGE, Page.data(), Page.size()),
              "cannot write the services");
}

bool ServiceTrap::Serve(uint32_t Address) {
  if (Address >= SERVICE_TRAPS && Address < SERVICE_TRAPS + 4 * SERVICE_COUNT) {
    uint32_t Index = (Address - SERVICE_TRAPS) / 4;
    Core.LastEip = Core.PrevEip;  // a service's faults belong to the call that reached it
    ServeService(Index);
    return true;
  }
  if (Address == CALLBACK_RETURN_TRAP && !Serving.empty()) {
    ContinueService();
    return true;
  }
  return false;
}

std::optional<NotifyCall> ServiceTrap::RunningCallback() const {
  for (auto It = Serving.rbegin(); It != Serving.rend(); ++It) {
    if (It->Running) return It->Running;
  }
  return std::nullopt;
}

// The next notify callback of the service on top, or its return.
void ServiceTrap::ContinueService() {
  PendingService &P = Serving.back();
  if (P.Left.empty()) {
    PendingService Done = P;
    Serving.pop_back();
    Core.ReturnToCaller(Done.Esp, Done.Ret, Done.Status);
    return;
  }
  NotifyCall C = P.Left.front();
  P.Left.erase(P.Left.begin());
  P.Running = C;
  // Callback(PeiServices, NotifyDescriptor, Ppi) on the caller's stack,
  // below the service's own frame.
  uint32_t Frame[4] = {CALLBACK_RETURN_TRAP, Core.ServicesPointer, C.Descriptor, C.Ppi};
  uint32_t Esp = (P.Esp - sizeof Frame - 64) & ~15u;
  if (Esp < Core.StackBase || uc_mem_write(Core.Uc, Esp, Frame, sizeof Frame) != UC_ERR_OK) {
    Core.Raise(fmt::format("no stack left for the notify callback of PPI {}", C.Name));
    return;
  }
  Core.SetReg(UC_X86_REG_ESP, Esp);
  Core.SetReg(UC_X86_REG_EIP, C.Function);
}

// A service of the table, served by the run's handler or over the machine's
// own phase.
void ServiceTrap::ServeService(uint32_t Index) {
  uint32_t Esp = Core.Reg(UC_X86_REG_ESP), Ret;
  if (!Core.ReadWord(Esp, Ret)) {
    Core.Raise(
        fmt::format("{} called with an unreadable stack at 0x{:08X}", ServiceName(Index), Esp));
    return;
  }
  Devices.Stamp();
  const auto Arg = [&](uint32_t N) -> std::optional<uint32_t> {
    uint32_t V;
    if (!Core.ReadWord(Esp + 4 + 4 * N, V)) return std::nullopt;
    return V;
  };
  ServiceOutcome O = Handler ? Handler(Index, Arg) : CallService(Own, Map, Index, Arg);
  if (O.Device) Devices.Dev.Append(std::move(*O.Device));
  if (O.Fault) {
    Core.Raise(*O.Fault);
    return;
  }
  if (O.Stop) {
    if (!Stopped) Stopped = fmt::format("{} called: the platform resets", ServiceName(Index));
    uc_emu_stop(Core.Uc);
    return;
  }
  Serving.push_back({Esp, Ret, O.Status, std::move(O.Callbacks), std::nullopt});
  ContinueService();
}

}  // namespace pulsetrail::emu
