// The debug channel: formats each message into a stack buffer and keeps the
// boot trail for module-entry messages. The text itself goes nowhere.
#include "trail/debug_channel.h"

#include "print/format.h"
#include "trail/boot_trail.h"

extern "C" VOID EFIAPI TrailDebugPrint(UINT32 ErrorLevel, const CHAR8 *Format, ...) {
  // Every level is treated alike.
  (VOID) ErrorLevel;
  if (Format == nullptr) {
    return;
  }
  CHAR8 Message[TRAIL_MESSAGE_BUFFER];
  VA_LIST Arguments;
  VA_START(Arguments, Format);
  UINT32 Length = FormatToBuffer(Message, TRAIL_MESSAGE_SIZE, Format, Arguments);
  VA_END(Arguments);
  // The engine never reports more than it wrote; the clamp keeps the scans
  // inside the buffer whatever it returns.
  if (Length > TRAIL_MESSAGE_MAX_CHARS) {
    Length = TRAIL_MESSAGE_MAX_CHARS;
  }
  RecordEntryMessage(Message, Length);
}
