#include "tools/emulate/message_watch.h"

#include <fmt/core.h>

namespace pulsetrail::emu {

namespace {

// Bounds of what one call may leave in the log: the text of one message
// (the channel's buffer is far smaller), of all of a call's messages, and
// how deep FormatToBuffer may be entered without returning.
constexpr uint32_t MAX_MESSAGE_BYTES = 4096;
constexpr uint64_t MAX_CALL_MESSAGE_BYTES = 1u << 20;
constexpr size_t MAX_PENDING_MESSAGES = 64;

}  // namespace

void MessageWatch::Watch(uint32_t Address) {
  if (Address == 0) {
    Functions.clear();
  } else {
    Functions.push_back(Address);
  }
}

// FormatToBuffer entered: remember where it returns to and its buffer.
void MessageWatch::Starts() {
  if (Pending.size() >= MAX_PENDING_MESSAGES) {
    Core.Raise(fmt::format("FormatToBuffer entered {} times without returning", Pending.size()));
    return;
  }
  uint32_t Esp = Core.Reg(UC_X86_REG_ESP), Ret = 0, Buffer = 0, Size = 0;
  Core.ReadWord(Esp, Ret);
  Core.ReadWord(Esp + 4, Buffer);
  Core.ReadWord(Esp + 8, Size);
  Pending.push_back({Ret, Esp + 4, Buffer, Size});
}

// Back at the caller: the text is in the buffer, the count in EAX.
void MessageWatch::Ends() {
  PendingMessage P = Pending.back();
  Pending.pop_back();
  Event &E = Devices.Record(EventKind::Message);
  E.Address = P.Buffer;
  E.Value = Core.Reg(UC_X86_REG_EAX);
  uint32_t Limit = std::min<uint32_t>(P.Size, MAX_MESSAGE_BYTES);
  if (Bytes + Limit > MAX_CALL_MESSAGE_BYTES) {
    Core.Raise(fmt::format("too much message text: more than {} bytes in one call's messages",
                           MAX_CALL_MESSAGE_BYTES));
    return;
  }
  Bytes += Limit;
  for (uint32_t I = 0; I < Limit; ++I) {
    uint8_t C;
    if (uc_mem_read(Core.Uc, P.Buffer + I, &C, 1) != UC_ERR_OK || C == 0) break;
    E.Text.push_back(static_cast<char>(C));
  }
}

}  // namespace pulsetrail::emu
