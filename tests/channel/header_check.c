/* The channel's header compiles as strict C on its own, and the entry points
 * are callable with exactly the types it declares. */
#include "channel/pulsetrail_channel.h"

typedef void(PT_CHANNEL_CALL *DebugPrintFn)(uint32_t, const char *, ...);
typedef uint32_t(PT_CHANNEL_CALL *FormatToBufferFn)(char *, uint32_t, const char *, va_list);
typedef uint32_t(PT_CHANNEL_CALL *FormatVariadicFn)(void *, uint32_t, uint32_t, const void *, ...);

DebugPrintFn PtCheckDebugPrint(void) { return TrailDebugPrint; }
FormatToBufferFn PtCheckFormatToBuffer(void) { return FormatToBuffer; }
FormatVariadicFn PtCheckFormatVariadic(void) { return FormatVariadic; }
