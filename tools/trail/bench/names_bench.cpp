// How the time to load a names file grows with its lines: distinct GUIDs,
// and the worst case for a table indexed by fingerprint, every line naming
// the same GUID (one fingerprint, every name kept). Run by hand:
//   build/tools/trail/bench/names_bench
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "tools/trail/names.h"

namespace pulsetrail {
namespace {

std::string NamesText(int64_t Lines, bool SameGuid) {
  std::string Text;
  for (int64_t I = 0; I < Lines; ++I) {
    Text += SameGuid ? fmt::format("12345678-9ABC-DEF0-1122-334455667788 Module{}\n", I)
                     : fmt::format("{:08X}-9ABC-DEF0-1122-{:012X} Module{}\n",
                                   I * 2654435761u % 0xFFFFFFFFu, I, I);
  }
  return Text;
}

void Load(benchmark::State &State, bool SameGuid) {
  const std::string Text = NamesText(State.range(0), SameGuid);
  for (auto _ : State) {
    NameTable Names;
    LoadNamesText(Names, Text, "names.txt");
    benchmark::DoNotOptimize(Names);
  }
  State.SetComplexityN(State.range(0));
  State.counters["lines/s"] = benchmark::Counter(static_cast<double>(State.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DistinctGuids(benchmark::State &State) { Load(State, false); }
void BM_OneGuid(benchmark::State &State) { Load(State, true); }

BENCHMARK(BM_DistinctGuids)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 150000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneGuid)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 150000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pulsetrail
