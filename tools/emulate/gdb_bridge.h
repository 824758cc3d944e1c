// The GDB server attached to a machine: the machine's registers and memory
// as the debugger's target, served from the code hook, where the run stops
// at its first instruction, at each breakpoint and after each step.
#pragma once

#include "tools/emulate/gdb_remote.h"
#include "tools/emulate/machine.h"

namespace pulsetrail::emu {

class GdbBridge {
 public:
  // StopFirst: the run stops at its first instruction for the debugger (the
  // first machine of a run; later ones stop only where it asks).
  GdbBridge(Machine &M, GdbServer &Server, bool StopFirst = true)
      : M(M), Server(Server), Started(!StopFirst) {}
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
