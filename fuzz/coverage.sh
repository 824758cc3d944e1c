#!/usr/bin/env bash
# Source coverage reached by the fuzz corpora: builds the targets once more
# with coverage instrumentation, replays every corpus (the seeds, and what the
# ctest and long runs found), and prints llvm-cov's summary for the code each
# target exercises.
#   fuzz/coverage.sh              # uses build/ for the corpora found so far
#   BUILD=/path/to/build fuzz/coverage.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${BUILD:-$root/build}
out=$build/fuzz/coverage
cxx=$(command -v clang++-14 || command -v clang++)
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)
cov=$(command -v llvm-cov-14 || command -v llvm-cov)
cmake -S "$here/targets" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DPT_ROOT="$root" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPT_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$out" >/dev/null

declare -A sources=(
  [format_engine]="print"
  [trail_print]="trail"
  [pe32]="tools/image/pe.cpp tools/image/te.cpp tools/image/reloc.cpp tools/image/inspect.cpp"
  [te]="tools/image/te.cpp tools/image/reloc.cpp tools/image/inspect.cpp"
  [ffs]="tools/image/ffs.cpp tools/image/load.cpp tools/image/inspect.cpp"
  [fv]="tools/image/fv.cpp tools/image/ffs.cpp tools/image/load.cpp tools/image/inspect.cpp"
  [cmos_dump]="tools/trail/decode.cpp tools/trail/trail_text.cpp tools/trail/trail_json.cpp"
  [names_file]="tools/trail/names.cpp"
  [map_file]="tools/image/map_file.cpp"
)
# The reading functions proper (the files above also hold the builders that
# pack uses, which no parser target reaches).
declare -A readers=(
  [pe32]="ReadPe ReadSectionHeader BuildTe ReadTe RebaseTe ReadRelocations DescribePe"
  [te]="ReadTe RebaseTe ReadRelocations ApplyRelocations DescribeTe"
  [ffs]="ReadFfsFile DecodeUiName DecodeDepex ListFirmwareFiles LoadRunnableImage DescribeFfs"
  [fv]="ReadFirmwareVolume ReadFfsFile ListFirmwareFiles LoadRunnableImage DescribeFv"
  [cmos_dump]="DecodeTrail DecodeTrailBank DecodeSlot"
  [names_file]="LoadNamesText AddModuleName GuidTextFingerprint"
)
for target in format_engine trail_print pe32 te ffs fv cmos_dump names_file map_file; do
  dirs=("$here/corpus/$target")
  for d in "$build/fuzz/work/$target/corpus" "$build/fuzz/long/$target/corpus"; do [ -d "$d" ] && dirs+=("$d"); done
  rm -f "$out/$target".profraw
  LLVM_PROFILE_FILE="$out/$target.profraw" "$out/fuzz_$target" -runs=0 \
    $(cat "$here/corpus/$target.options" 2>/dev/null || true) "${dirs[@]}" >/dev/null 2>&1 || true
  "$profdata" merge -sparse -o "$out/$target.profdata" "$out/$target.profraw"
  files=()
  for s in ${sources[$target]}; do files+=("$root/$s"); done
  total=$("$cov" report "$out/fuzz_$target" -instr-profile="$out/$target.profdata" "${files[@]}" | grep '^TOTAL')
  # TOTAL regions missed cover functions missed executed lines missed cover [branches...]
  read -r _ _ _ regions _ _ _ _ _ lines _ <<<"$total"
  inputs=$(find "${dirs[@]}" -type f | wc -l)
  printf '%-14s %6s inputs  lines %-7s regions %-7s  (%s)\n' "$target" "$inputs" "$lines" "$regions" "${sources[$target]}"
  for name in ${readers[$target]:-}; do
    # Function rows: mangled name, then regions, missed, cover, lines, missed,
    # cover; of several overloads the best covered (the file-path overload of
    # LoadRunnableImage is not fuzzed).
    "$cov" report -show-functions "$out/fuzz_$target" -instr-profile="$out/$target.profdata" "${files[@]}" |
      awk -v n="$name" 'NF >= 10 && $1 ~ ("[0-9]" n "E") && $1 !~ /[$]/ { c = $7 + 0; if (c > best) best = c; found = 1 }
        END { if (found) printf "    %-22s lines %.2f%%\n", n, best }'
  done
done
