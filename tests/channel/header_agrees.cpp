// The C header and the module's own declarations name the same functions
// with the same types: C++ refuses two C-linkage declarations of one name
// that differ, so this file only compiles while they agree.
#include "channel/pulsetrail_channel.h"
#include "print/format.h"
#include "trail/debug_channel.h"
#include "trail/trail_map.h"

static_assert(PT_FMT_OUT_2BYTE == FMT_OUT_2BYTE, "mode flag");
static_assert(PT_FMT_FORMAT_2BYTE == FMT_FORMAT_2BYTE, "mode flag");
static_assert(PT_FMT_COUNT_ONLY == FMT_COUNT_ONLY, "mode flag");
static_assert(PT_CHANNEL_MAX_CHARS == TRAIL_MESSAGE_MAX_CHARS, "message length");
