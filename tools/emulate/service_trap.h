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
#include "tools/emulate/machine.h"
#include "tools/emulate/machine_core.h"
#include "tools/emulate/memory_map.h"

namespace pulsetrail::emu {

class ServiceTrap {
 public:
  ServiceTrap(MachineCore &Core, const MachineConfig &Cfg, DeviceAdapter &Devices,
              const MemoryMap &Map)
      : Core(Core), Cfg(Cfg), Devices(Devices), Map(Map) {}

  // Writes the host page: the services pointer, the table, and the CPU I/O
  // and PCI configuration PPIs' function tables; HLT everywhere else.
  void WritePage();

  // A new call: no service under way, nothing stopped.
  void Reset() {
    Serving.clear();
    Stopped.reset();
  }

  // Serves the trap at Address when it is a service's or the return of a
  // notify callback; false when Address is neither.
  bool Serve(uint32_t Address);

  // The innermost notify callback running, when a service is running one.
  std::optional<NotifyCall> RunningCallback() const;

  Machine::ServiceHandler Handler;
  std::optional<std::string> Stopped;  // a service ended the run (ResetSystem)

 private:
  void ServeService(uint32_t Index);
  void ServeGetBootMode();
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
  const MemoryMap &Map;
};

}  // namespace pulsetrail::emu
