// The CPU I/O PPI and the PCI configuration PPI the services table points
// at, served at their traps from the same devices as the instructions: the
// ports through the device adapter (the run's port handler, then the
// platform's), memory as the memory map allows, configuration cycles
// through the run's PCI handler.
#pragma once

#include <cstdint>

#include "tools/emulate/device_adapter.h"
#include "tools/emulate/machine.h"
#include "tools/emulate/machine_core.h"
#include "tools/emulate/memory_map.h"

namespace pulsetrail::emu {

class IoPpis {
 public:
  IoPpis(MachineCore &Core, const MemoryMap &Map, DeviceAdapter &Devices)
      : Core(Core), Map(Map), Devices(Devices) {}

  // Serves the trap at Address when it is one of the PPIs' functions; false
  // otherwise.
  bool Serve(uint32_t Address);

  // Without one the PCI configuration PPI reads all ones.
  Machine::PciHandler Pci;

 private:
  bool CpuIoMemory(bool Write, uint32_t Address, int Size, uint64_t &Value);
  bool CpuIoPort(bool Write, uint64_t Port, int Size, uint64_t &Value);
  void ServeCpuIo(uint32_t Function);
  void ServePciCfg(uint32_t Function);

  MachineCore &Core;
  const MemoryMap &Map;
  DeviceAdapter &Devices;
};

}  // namespace pulsetrail::emu
