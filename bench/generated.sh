#!/usr/bin/env bash
# Measures the image's own format engine (under the emulator) against glibc
# snprintf and stb_sprintf (IA-32, under callgrind) on the project's fixed
# set, a second fixed set and a seeded set of generated messages; every text
# is first checked byte for byte against snprintf's. Prints the figures per
# fixed message, per category of the generated set (median, 90th percentile
# and worst of the ratios) and the aims. About 20 s for 3000 messages.
#   bench/generated.sh [--markdown] [--texts-only] [--seed N] [--count N] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

options=()
build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --markdown|--texts-only) options+=("$1") ;;
    --seed|--count)
      [ $# -ge 2 ] || { echo "generated.sh: $1 takes a number" >&2; exit 2; }
      options+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "generated.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done

[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target pulsetrail_image_counts pulsetrail_peers32 >/dev/null
python3 bench/generated_report.py --image-tool "$build/bench/pulsetrail_image_counts" \
  --volume "$build/firmware/pulsetrail.fv" --peers "$build/bench/pulsetrail_peers32" "${options[@]}"
