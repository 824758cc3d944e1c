#!/usr/bin/env bash
# Prints the figures of the built firmware image: TE bytes per section, FFS
# bytes, and from the emulator the peak stack of the S3 path and of a
# module-entry TrailDebugPrint, instructions of a normal boot, of an S3
# resume outside the wait loop and of one trail update, and the pulse's
# overshoot.
#   bench/image-figures.sh [--markdown] [BUILD_DIR]   (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

markdown=()
build=build
for arg in "$@"; do
  case "$arg" in
    --markdown) markdown=(--markdown) ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "image-figures.sh: unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done

[ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target firmware pulsetrail >/dev/null
python3 bench/image_figures.py "$build/tools/pulsetrail/pulsetrail" "$build/firmware" "${markdown[@]}"
