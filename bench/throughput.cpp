// Native time per message of every contender (Google Benchmark). Contenders
// whose text differs from the expected one are reported and not timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/messages.h"

// Checks every contender on every message and registers a timed benchmark for those that pass.
// Registration comes first because RunSpecifiedBenchmarks runs only what is already registered. A
// mismatch does not stop the others but makes the exit code 1.
int main(int argc, char **argv) {
  int Mismatches = 0;
  for (int I = 0; I < bench::MessageCount(); ++I) {
    const bench::Message &M = bench::Messages()[I];
    for (int C = 0; C < bench::CONTENDER_COUNT; ++C) {
      char Why[512];
      if (!bench::CheckOutput(M, C, Why)) {
        fprintf(stderr, "MISMATCH %s\n", Why);
        ++Mismatches;
        continue;
      }
      std::string Name = std::string(bench::ContenderName(C)) + "/" + M.Name;
      // The lambda runs after these loops have ended: M refers to an element of a static table and
      // stays valid, while C must be copied.
      benchmark::RegisterBenchmark(Name.c_str(), [&M, C](benchmark::State &State) {
        char Buffer[bench::BUFFER_BYTES];
        for (auto _ : State) {
          benchmark::DoNotOptimize(M.Format[C](Buffer));
          benchmark::ClobberMemory();
        }
        State.SetBytesProcessed(int64_t(State.iterations()) *
                                int64_t(__builtin_strlen(M.Expected)));
      });
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return Mismatches == 0 ? 0 : 1;
}
