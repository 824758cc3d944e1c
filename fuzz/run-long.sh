#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each, all at once,
# from the seed corpus plus what earlier long runs found, then prints one
# line per target: executions, time, rate, coverage, and any crash input kept.
#   fuzz/run-long.sh 600                          # all targets, ten minutes
#   fuzz/run-long.sh 3600 format_engine           # one target, an hour
#   fuzz/run-long.sh --runs 10000000 5400         # each until 10^7 executions (at most 90 min)
#   fuzz/run-long.sh --fork 5 --runs 10000000 1800 pe32   # five worker processes on one corpus
# With --runs N a target stops once it has made N executions, and the run
# counts as broken when a target stopped short of them. With --fork N each
# target runs as libFuzzer's fork mode: N workers share its corpus and the
# executions counted are all of theirs.
# Uses the fuzzers of the default build (build/); BUILD=/path/to/build
# picks another. The exit status is non-zero when any target broke.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${BUILD:-$here/../build}
usage="usage: run-long.sh [--fork N] [--runs N] SECONDS [TARGET...]"
runs= fork=
while [ "${1:-}" = "--runs" ] || [ "${1:-}" = "--fork" ]; do
  case "$1" in
    --runs) runs=${2:?$usage} ;;
    --fork) fork=${2:?$usage} ;;
  esac
  shift 2
done
seconds=${1:?$usage}
shift
bin=$build/fuzz/targets
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$bin"/fuzz_*; do targets+=("$(basename "$program" | sed 's/^fuzz_//')"); done
fi
[ ${#targets[@]} -gt 0 ] || { echo "run-long.sh: no fuzzers under $bin; build first (./x build)" >&2; exit 2; }

pids=()
for target in "${targets[@]}"; do
  work=$build/fuzz/long/$target
  mkdir -p "$work"
  rm -f "$work/seconds"
  (
    start=$(date +%s)
    status=0
    "$here/run-one.sh" "$bin/fuzz_$target" "$seconds" "$here/corpus/$target" "$work" \
      $(cat "$here/corpus/$target.options" 2>/dev/null || true) ${runs:+-runs=$runs} ${fork:+-fork=$fork} \
      >"$work/log.txt" 2>&1 || status=$?
    echo $(($(date +%s) - start)) >"$work/seconds"
    exit $status
  ) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  work=$build/fuzz/long/$target
  if wait "${pids[$i]}"; then result=ok; else result=BROKEN; status=1; fi
  done_runs=$(grep -a 'stat::number_of_executed_units' "$work/log.txt" | awk '{print $2}' || true)
  # Fork mode prints no final stats; its parent sums the workers' executions.
  [ -n "$done_runs" ] || done_runs=$(grep -aoE '^INFO: fuzzed for [0-9]+ iterations' "$work/log.txt" |
    awk '{print $4}' | tail -1 || true)
  # Stopped by time rather than by a count, the parent says only how long it
  # ran; its last progress line ("#N: cov: ...") holds the executions.
  [ -n "$done_runs" ] || done_runs=$(grep -aoE '^#[0-9]+: cov' "$work/log.txt" | tail -1 | tr -dc '0-9' || true)
  took=$(cat "$work/seconds" 2>/dev/null || echo 0)
  if [ -n "$runs" ] && [ "$result" = ok ] && [ "${done_runs:-0}" -lt "$runs" ]; then
    result=SHORT
    status=1
  fi
  rate=$(( ${done_runs:-0} / (took > 0 ? took : 1) ))
  cov=$(grep -aE '^#[0-9]+[[:space:]]+DONE' "$work/log.txt" | tail -1 | grep -o 'cov: [0-9]*' || true)
  [ -n "$cov" ] || cov=$(grep -aE '^#[0-9]+: cov' "$work/log.txt" | tail -1 | grep -o 'cov: [0-9]*' || true)
  crashes=$(ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | tr '\n' ' ' || true)
  printf '%-14s %-7s runs %-10s %6s s %7s/s  %-10s %s\n' "$target" "$result" "${done_runs:-?}" "$took" \
    "$rate" "${cov:-}" "${crashes:+kept: $crashes}"
done
exit $status
