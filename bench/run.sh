#!/usr/bin/env bash
# Measures the format engine against glibc snprintf, stb_sprintf, fmt and a
# copy of the known result, on the fixed message set of bench/messages.cpp:
# IA-32 instructions per message under callgrind, then native time per
# message with Google Benchmark. Prints the figures and their ratios.
#   bench/run.sh [--markdown] [--counts-only] [BUILD_DIR]   (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

markdown=()
counts_only=0
build=build
for arg in "$@"; do
  case "$arg" in
    --markdown) markdown=(--markdown) ;;
    --counts-only) counts_only=1 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done

[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target pulsetrail_bench pulsetrail_count32 >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Each contender's text is checked before it is counted; a mismatch is listed
# and that contender left out of the tables.
if ! valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
    "$build/bench/pulsetrail_count32" 1000 >"$out/count.txt" 2>"$out/valgrind.log"; then
  grep MISMATCH "$out/count.txt" >&2 || tail -5 "$out/valgrind.log" >&2
fi
args=(--callgrind "$out")
if [ "$counts_only" -eq 0 ]; then
  "$build/bench/pulsetrail_bench" --benchmark_repetitions=9 --benchmark_min_time=0.05 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$out/time.json" --benchmark_out_format=json >/dev/null 2>"$out/bench.log" ||
    cat "$out/bench.log" >&2
  args+=(--time "$out/time.json")
fi
# Native time depends on what else the machine runs; the instruction counts
# do not.
echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
python3 bench/report.py "${markdown[@]}" "${args[@]}"
