// How fast the emulated platform runs the built image: the default series of
// boots (what `./x run` shows), one resume at several PAUSE costs, one
// module-entry message, and setting up a machine. Run by hand:
//   build/tools/emulate/bench/emulate_bench
#include <benchmark/benchmark.h>

#include "tools/emulate/boots.h"
#include "tools/emulate/calls.h"
#include "tools/emulate/image_file.h"

namespace pulsetrail::emu {
namespace {

// The image is loaded on the first call and kept, so later iterations and benchmarks do not read
// the file again.
const LoadedImage &Image() {
  static const LoadedImage I = LoadImageFile(PT_FIRMWARE_DIR "/pulsetrail.fv");
  return I;
}

// Instructions must be the count of a single iteration. The rate counter multiplies it by the
// number of iterations: 1000 instructions over 50 iterations count as 50000 in the measured time.
void Report(benchmark::State &State, uint64_t Instructions) {
  State.counters["instructions"] = benchmark::Counter(static_cast<double>(Instructions));
  State.counters["instr/s"] = benchmark::Counter(static_cast<double>(Instructions),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DefaultScenario(benchmark::State &State) {
  uint64_t Instructions = 0;
  for (auto _ : State) {
    // Starts from zeros in each iteration, then carries over from boot to boot within it, so every
    // iteration runs the same series.
    std::array<uint8_t, 256> Cmos{};
    Instructions = 0;
    for (const BootPlan &P : DefaultScenario()) {
      BootOutcome B = RunBoot(Image(), MachineConfig{}, P, Cmos);
      for (const auto &S : B.Steps) Instructions += S.Call.Instructions;
    }
  }
  Report(State, Instructions);
}
BENCHMARK(BM_DefaultScenario)->Unit(benchmark::kMillisecond);

void BM_ResumeEntry(benchmark::State &State) {
  MachineConfig Cfg;
  Cfg.BootMode = 0x11;
  Cfg.PauseTicks = static_cast<uint64_t>(State.range(0));
  Cfg.InstructionLimit = 1'000'000'000;
  uint64_t Instructions = 0, Overshoot = 0;
  for (auto _ : State) {
    // The machine is made inside the loop, so its setup is part of the measured time.
    auto M = MakeMachine(Image(), Cfg);
    CallResult R = RunEntry(*M);
    Instructions = R.Instructions;
    // The ticks by which the measured hold exceeds the required one.
    Overshoot = FindPulse(R).HoldTicks() - RequestedHoldTicks(Cfg);
  }
  Report(State, Instructions);
  State.counters["overshoot_ticks"] = benchmark::Counter(static_cast<double>(Overshoot));
}
BENCHMARK(BM_ResumeEntry)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EntryMessage(benchmark::State &State) {
  // One machine serves all iterations, so setup is not timed and each message finds the state the
  // previous one left.
  auto M = MakeMachine(Image(), {});
  std::vector<Arg> Args = {Arg::Text("PLATFORMPEI"),
                           Arg::Blob(GuidBytes("12C42249-78C0-4EF9-AE1C-422ECBF7DC3E"))};
  uint64_t Instructions = 0;
  for (auto _ : State) {
    Instructions = CallTrailDebugPrint(*M, 0x40, "%a.ENTRY([%g])\n", Args).Instructions;
  }
  Report(State, Instructions);
}
BENCHMARK(BM_EntryMessage)->Unit(benchmark::kMicrosecond);

void BM_MachineSetup(benchmark::State &State) {
  for (auto _ : State) {
    // The machine is also destroyed within the iteration, so the time covers both making and
    // freeing it.
    benchmark::DoNotOptimize(MakeMachine(Image(), {}));
  }
}
BENCHMARK(BM_MachineSetup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pulsetrail::emu

BENCHMARK_MAIN();
