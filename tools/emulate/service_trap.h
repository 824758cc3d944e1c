// The service trap: the PEI services table on the host page, whose every
// entry leads to a trap, and the hand-over of a trapped call to the run's
// service handler (its argument slots read from the caller's stack, the
// notify callbacks the outcome asks for run before the service returns,
// the status in EAX).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulate/device_adapter.h"
#include "tools/emulate/host_page.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/machine_core.h"
#include "tools/emulate/memory_map.h"

namespace pulsetrail::emu {

class ServiceTrap {
 public:
  ServiceTrap(MachineCore &Core, const MachineConfig &Cfg, DeviceAdapter &Devices, MemoryMap &Map)
      : Core(Core), Cfg(Cfg), Devices(Devices), Map(Map) {}

  // Writes the host page: the services pointer, the table, and the CPU I/O
  // and PCI configuration PPIs' function tables; HLT everywhere else.
  void WritePage();

  // A new call: no service under way, nothing stopped, the machine's own
  // phase in the configured boot mode.
  void Reset() {
    Serving.clear();
    Stopped.reset();
    Own.ServicesPointer = Core.ServicesPointer;
    Own.BootMode = Cfg.BootMode;
    Own.BootModeStatus = Cfg.BootModeStatus;
  }

  // Serves the trap at Address when it is a service's or the return of a
  // notify callback; false when Address is neither.
  bool Serve(uint32_t Address);

  // The innermost notify callback running, when a service is running one.
  std::optional<NotifyCall> RunningCallback() const;

  // Serves the services of a dispatching run. Without one the table is
  // served by the same handlers (pei_services.h) over a phase of the
  // machine's own: the boots' modules see the services a dispatched one
  // does.
  Machine::ServiceHandler Handler;
  std::optional<std::string> Stopped;  // a service ended the run (ResetSystem)

 private:
  void ServeService(uint32_t Index);
  void ContinueService();

  // A service whose notify callbacks are running: where it returns to, with
  // what, and the callbacks still to run.
  struct PendingService {
    uint32_t Esp, Ret, Status;
    std::vector<NotifyCall> Left;
    std::optional<NotifyCall> Running;  // the callback under way
  };
  std::vector<PendingService> Serving;
  MachineCore &Core;
  const MachineConfig &Cfg;
  DeviceAdapter &Devices;
  MemoryMap &Map;
  PeiPhase Own;
};

}  // namespace pulsetrail::emu
