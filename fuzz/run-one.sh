#!/usr/bin/env bash
# Runs one fuzz target for a while.
#   run-one.sh PROGRAM SECONDS SEED_DIR WORK_DIR [libFuzzer options...]
# New inputs go to WORK_DIR/corpus (the seed corpus in the repository is only
# read), crash inputs to WORK_DIR/; the exit status is libFuzzer's: non-zero
# when a property broke or a sanitizer fired.
set -euo pipefail
program=$1 seconds=$2 seeds=$3 work=$4
shift 4
mkdir -p "$work/corpus"
exec "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1024 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
