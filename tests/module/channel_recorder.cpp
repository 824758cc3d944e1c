/*
 * Debug prints collect in one process-wide list that grows until a test clears it.
 */
#include "tests/module/channel_recorder.h"

#include "sim/simulated.h"
#include "trail/debug_channel.h"

namespace channeltest {

std::vector<Message> &Messages() {
  static std::vector<Message> List;
  return List;
}

}  // namespace channeltest

// Stores Format unexpanded, ignoring the variable arguments; std::string cannot be built from
// null.
extern "C" VOID EFIAPI TrailDebugPrint(UINT32 ErrorLevel, const CHAR8 *Format, ...) {
  channeltest::Messages().push_back(
      {ErrorLevel, Format ? Format : "(null)", sim::Current().Log.size()});
}
