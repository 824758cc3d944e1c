// The message watch: each time a watched function with the FormatToBuffer
// signature (Buffer, Size, Format, Arguments) returns to its caller, a
// Message event with the text it left in Buffer and the count it returned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/emulate/device_adapter.h"
#include "tools/emulate/machine_core.h"

namespace pulsetrail::emu {

class MessageWatch {
 public:
  MessageWatch(MachineCore &Core, DeviceAdapter &Devices) : Core(Core), Devices(Devices) {}

  // Several may be watched (one per module of a dispatching run); 0 turns
  // them all off.
  void Watch(uint32_t Address);
  // A new call: nothing pending, no text kept yet.
  void Reset() {
    Pending.clear();
    Bytes = 0;
  }

  // At each instruction of the image: a watched function entered, or the
  // caller of the innermost one reached again with its frame popped. Kept
  // inline: it runs for every instruction.
  [[gnu::always_inline]] void AtImageInstruction(uint32_t Address) {
    if (std::find(Functions.begin(), Functions.end(), Address) != Functions.end()) {
      Starts();
    } else if (!Pending.empty() && Address == Pending.back().ReturnAddress &&
               Core.Reg(UC_X86_REG_ESP) == Pending.back().EspAfter) {
      Ends();
    }
  }

 private:
  void Starts();
  void Ends();

  struct PendingMessage {
    uint32_t ReturnAddress, EspAfter, Buffer, Size;
  };
  MachineCore &Core;
  DeviceAdapter &Devices;
  std::vector<uint32_t> Functions;
  std::vector<PendingMessage> Pending;
  uint64_t Bytes = 0;  // text kept from this call's messages
};

}  // namespace pulsetrail::emu
