// Values of the benchmark messages' arguments (see arguments.h).
#include "bench/arguments.h"

namespace bench {

// Supplies the benchmark arguments by position, so each value must stay in the order of the
// members in Arguments; the messages read them at run time through a const reference.
Arguments Args = {
    {0x9B3ADA4F, 0xAE56, 0x4C24, {0x8D, 0xEA, 0xF0, 0x3B, 0x75, 0x58, 0xAE, 0x50}},
    0x8000000E,
    "Not Found",
    0xE0D50680,
    0x84000200,
    100000,
    7,
    0x000001A2B3C4D5E6ull,
    0xFFFFFFFF00000010ull,
    "MemoryInitPeimModule",
    {2026, 12, 22, 15, 33, 0, 0, 0, 0, 0, 0},
    1,
    "DDR4-3200",
    2,
    8192,
    0x80000000,
    "enabled",
    7800,
    22,
    22,
    22,
    52,
    0xFFF20000,
    65536,
    0xFEF80000,
    37,
    "S3 resume",
    "DxeIpl",
};

}  // namespace bench
