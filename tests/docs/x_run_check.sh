#!/usr/bin/env bash
# ./x run as a user runs it from a folder of their own: the emulated resume
# runs, and a relative --cmos names a file in that folder, not in the
# repository.
#   x_run_check.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "x run check: $*" >&2; exit 1; }

name=x-run-check-cmos.bin
[ ! -e "$source_dir/$name" ] || fail "$source_dir/$name is in the way; remove it"
cd "$scratch"
if ! "$source_dir/x" run --mode s3 --cmos "$name" >out.txt 2>err.txt; then
  cat err.txt out.txt >&2
  fail "./x run --mode s3 --cmos $name failed"
fi
grep -q "PD reset released" out.txt || { cat out.txt >&2; fail "no PD reset pulse in the run"; }
if [ -e "$source_dir/$name" ]; then
  rm -f "$source_dir/$name"
  fail "the CMOS file was written into the repository, not where the user stands"
fi
[ -f "$scratch/$name" ] || fail "the CMOS file was not written where the user stands ($scratch)"
[ "$(stat -c %s "$scratch/$name")" -eq 256 ] || fail "the CMOS file is not 256 bytes"
echo "x run: the resume ran, and cmos.bin landed where the user stands"
