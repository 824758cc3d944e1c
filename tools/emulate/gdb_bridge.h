// The GDB server attached to a machine: the machine's registers and memory
// as the debugger's target, served from the code hook, where the run stops
// at its first instruction, at each breakpoint and after each step.
#pragma once

#include "tools/emulate/gdb_remote.h"
#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

class GdbBridge {
 public:
  GdbBridge(Machine &M, GdbServer &Server) : M(M), Server(Server) {}
  // For Machine::SetCodeObserver: false when the debugger killed the run.
  bool OnInstruction(uint32_t Address);
  // The run is over: tells the debugger how it ended.
  void Finished(bool Faulted);

 private:
  Machine &M;
  GdbServer &Server;
  bool Started = false;
  bool Detached = false;
};

}  // namespace pulsetrail::emu
