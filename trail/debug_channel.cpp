// Placeholder until the debug channel lands.
#include "trail/debug_channel.h"
extern "C" VOID EFIAPI TrailDebugPrint(UINT32, const CHAR8 *, ...) {}
