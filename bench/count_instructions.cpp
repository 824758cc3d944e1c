// IA-32 driver for instruction counts under callgrind. For every message and
// contender it checks the text, then formats the message Iterations times
// with collection switched on and dumps the counts under the name
// "<contender>/<message>". Run it as bench/run.sh does:
//   valgrind --tool=callgrind --collect-atstart=no pulsetrail_count32 [Iterations]
// Outside valgrind it only checks the texts.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/messages.h"

int main(int argc, char **argv) {
  if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
    printf("usage: %s [ITERATIONS]  (run under valgrind --tool=callgrind --collect-atstart=no)\n",
           argv[0]);
    return 0;
  }
  if (argc > 2 || (argc > 1 && atoi(argv[1]) <= 0)) {
    fprintf(stderr, "%s: expected one positive number of iterations, got \"%s\"\n", argv[0],
            argc > 1 ? argv[1] : "");
    return 2;
  }
  int Iterations = argc > 1 ? atoi(argv[1]) : 1000;
  int Mismatches = 0;
  for (int I = 0; I < bench::MessageCount(); ++I) {
    const bench::Message &M = bench::Messages()[I];
    for (int C = 0; C < bench::CONTENDER_COUNT; ++C) {
      char Why[512];
      if (!bench::CheckOutput(M, C, Why)) {
        printf("MISMATCH %s\n", Why);
        ++Mismatches;
        continue;
      }
      char Buffer[bench::BUFFER_BYTES];
      bench::FormatFunction Format = M.Format[C];
      Format(Buffer);  // first call outside the count: lazy binding, cold paths
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;
      for (int K = 0; K < Iterations; ++K) {
        Format(Buffer);
        __asm__ volatile("" : : "r"(Buffer) : "memory");
      }
      CALLGRIND_TOGGLE_COLLECT;
      char Name[128];
      snprintf(Name, sizeof(Name), "%s/%s", bench::ContenderName(C), M.Name);
      CALLGRIND_DUMP_STATS_AT(Name);
      printf("ok %s %d\n", Name, Iterations);
    }
  }
  return Mismatches == 0 ? 0 : 1;
}
