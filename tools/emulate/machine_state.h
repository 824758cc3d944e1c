// What a machine is made of, by role: the engine (machine_core.h), the
// memory map, the devices, the service trap with the I/O PPIs beside it,
// and the message watch. Machine (machine.h) is the facade over these;
// the hooks (machine_hooks.cpp) route Unicorn's callbacks to them.
#pragma once

#include <cstdint>

#include "tools/emulate/device_adapter.h"
#include "tools/emulate/io_ppis.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/machine_core.h"
#include "tools/emulate/memory_map.h"
#include "tools/emulate/message_watch.h"
#include "tools/emulate/service_trap.h"

namespace pulsetrail::emu {

struct Machine::State {
  State(const LoadedImage &Image, const MachineConfig &Config)
      : Cfg(Config),
        Map(Image, Config.Ram),
        Devices(Core, Cfg, Map),
        Services(Core, Cfg, Devices, Map),
        Io(Core, Map, Devices),
        Messages(Core, Devices) {}

  // Each instruction before it runs: the budget, the bounds of the log,
  // the observers, then what the address is (the image's code, a trap of
  // the host page, or a fault).
  void OnCode(uint32_t Address, uint32_t Size);

  MachineConfig Cfg;
  MachineCore Core;
  MemoryMap Map;
  DeviceAdapter Devices;
  ServiceTrap Services;
  IoPpis Io;
  MessageWatch Messages;
  Machine::CodeObserver CodeSeen;
};

// Adds Unicorn's hooks for the machine's parts (machine_hooks.cpp).
void InstallHooks(Machine::State &S);

// Runs the engine from Begin until it reaches Until or stops; Aborted says
// Unicorn's translator aborted on the way (the engine is then unusable).
uc_err StartGuarded(uc_engine *Uc, uint64_t Begin, uint64_t Until, bool &Aborted);

}  // namespace pulsetrail::emu
