#include "module/pulse.h"

#include "module/delay.h"
#include "platform/platform.h"
#include "trail/debug_channel.h"

VOID PulsePdReset() {
  // The message goes out before the line is touched.
  TrailDebugPrint(0x40, "PD Reset\n");
  MmioWrite32(PD_RESET_PAD_CFG, PD_RESET_ASSERT);
  DelayMicroseconds(PD_RESET_HOLD_US);
  MmioWrite32(PD_RESET_PAD_CFG, PD_RESET_RELEASE);
}
