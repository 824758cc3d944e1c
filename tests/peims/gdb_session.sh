#!/bin/sh
# GDB batch sessions against `pulsetrail emulate --gdb`, at source level.
#   gdb_session.sh PULSETRAIL FIRMWARE_VOLUME TEST_VOLUME SOURCE_DIR WORK_DIR MEMORY_VOLUME
# 1. The firmware volume, the symbols in the run's private folder (no
#    --gdb-symbols) while a link planted at the old fixed path points at a
#    file of the user's: break at a line of the channel's boot trail, list
#    it, backtrace through the channel into the entry point (frames by
#    their undecorated names, with their arguments), print a local, read every
#    register and hold each against the emulator's own (`monitor
#    registers`), finish, and continue to the end; the S3 hold stays 100 ms,
#    the planted link and its target stay as they were, the private folder
#    is gone after the run.
# 2. The test volume dispatched, the symbols beside --gdb-symbols FILE: every
#    module's symbols are added where it runs, a break in a test PEIM (a
#    PE32 loaded into RAM) stops at its line, and a module-qualified name
#    (producer::_ModuleEntryPoint) is that module's alone, where the plain
#    name is one location in each module; the channel library's code in a
#    test PEIM (hello::RecordEntryMessage) has its source lines.
# 3. The memory volume dispatched: shadowed (TE) and shadowed32 (PE32)
#    each run in place, then again from a copy in permanent memory.
#    Breakpoints set before the copies exist (shadowed's entry point by the
#    module-qualified name, and a line only the second runs reach) stop in
#    the copies, where the report says they lie, and gdb lists the copy's
#    symbol files at the copy's addresses.
set -eu
PT=$1 FIRMWARE=$2 VOLUME=$3 SRC=$4 WORK=$5 MEMORY=$6
rm -rf "$WORK"
mkdir -p "$WORK/tmp"

fail() {
  echo "$1"
  echo "--- gdb"; cat "$WORK/gdb.out"
  echo "--- emulator"; cat "$WORK/run.out" "$WORK/run.err"
  exit 1
}

. "$SRC/tests/gdb_batch.sh"

# Starts the emulator with the arguments given, its temp folder in WORK:
# sets PORT, SCRIPT and EMULATOR.
start() {
  gdb_batch_start "$WORK/run.out" "$WORK/run.err" env TMPDIR="$WORK/tmp" "$PT" emulate "$@" --gdb 0 ||
    { echo "the emulator did not say where it listens:"; cat "$WORK/run.err"; exit 1; }
  PORT=$GDB_PORT SCRIPT=$GDB_SCRIPT EMULATOR=$GDB_EMULATOR
}

# Runs gdb with the commands given after loading the symbols and attaching,
# then waits for the emulator; its status goes to STATUS.
session() {
  gdb_batch_session "$WORK/gdb.out" "$@" || fail "gdb failed"
  gdb_batch_wait
  STATUS=$GDB_STATUS
}

# --- 1. The firmware volume, symbols in a private folder.
echo "the user's file" >"$WORK/victim"
ln -s "$WORK/victim" "$WORK/tmp/pulsetrail-gdb-symbols.elf"
LINE=$(grep -n 'UINT32 Markers = FindEntryMarkers(Text, Length);' "$SRC/trail/boot_trail.cpp" | cut -d: -f1)
[ -n "$LINE" ] || { echo "the line to break at is not in boot_trail.cpp"; exit 1; }
start --image "$FIRMWARE" --dispatch --mode s3
case "$SCRIPT" in
  "$WORK/tmp/pulsetrail-gdb-"*/symbols.gdb) ;;
  *) fail "the symbols are not in a private folder of the temp folder: $SCRIPT" ;;
esac
[ "$(stat -c %a "$(dirname "$SCRIPT")")" = 700 ] || fail "the symbols' folder is open to others"
session -ex "break boot_trail.cpp:$LINE" -ex "continue" -ex "list" -ex "bt" -ex "info locals" \
  -ex "info registers" -ex "monitor registers" -ex "finish" -ex "delete" -ex "continue"
[ "$STATUS" -eq 0 ] || fail "the emulator ended with status $STATUS"
OUT=$WORK/gdb.out
grep -Eq "^Breakpoint 1, RecordEntryMessage \(Text=0x[0-9a-f]+ \"PD Reset\\\\r\\\\n\", Length=10\) at .*/trail/boot_trail\.cpp:[0-9]+$" "$OUT" ||
  fail "no stop at the line of boot_trail.cpp"
grep -Fq "FindEntryMarkers(Text, Length);" "$OUT" || fail "the listing does not show the line"
grep -Eq "^#0  RecordEntryMessage \(Text=.*, Length=10\) at .*/trail/boot_trail\.cpp:[0-9]+$" "$OUT" ||
  fail "the backtrace does not start in RecordEntryMessage"
grep -Eq "^#1  0x[0-9a-f]+ in TrailDebugPrint \(.*\) at .*/trail/debug_channel\.cpp:[0-9]+$" "$OUT" ||
  fail "the backtrace does not unwind into TrailDebugPrint"
grep -Eq "^#[0-9]+ .*_ModuleEntryPoint \(.*\) at .*/module/entry\.cpp:[0-9]+$" "$OUT" ||
  fail "the backtrace does not reach the entry point"
grep -q '?[A-Za-z_]*@' "$OUT" && fail "a name is shown decorated"
# info locals: the marker bits FindEntryMarkers returned, none for the
# module's own "PD Reset" (in EDX there: its location list read through the
# register GDB was served).
grep -Eq "^Markers = 0$" "$OUT" || fail "info locals does not show Markers (0)"
# finish, after the register dumps: the caller's frame, at its line.
sed -n '/^ss 0x[0-9a-f]*$/,$p' "$OUT" |
  grep -Eq "^(0x[0-9a-f]+ in )?TrailDebugPrint \(.*\) at .*/trail/debug_channel\.cpp:[0-9]+$" ||
  fail "finish did not return into TrailDebugPrint"
# Every register GDB reads is the emulator's own, register by register.
for R in eax ecx edx ebx esp ebp esi edi eip eflags cs ss ds es fs gs; do
  SEEN=$(sed -n "s/^$R  *\(0x[0-9a-f]*\)  .*/\1/p" "$OUT" | head -n 1)
  OWN=$(sed -n "s/^$R \(0x[0-9a-f]*\)$/\1/p" "$OUT" | head -n 1)
  [ -n "$SEEN" ] && [ -n "$OWN" ] || fail "register $R: not read (gdb '$SEEN', emulator '$OWN')"
  [ "$((SEEN))" -eq "$((OWN))" ] || fail "register $R: gdb reads $SEEN, the emulator holds $OWN"
done
grep -q "exited normally" "$OUT" || fail "the run did not continue to its end"
# The debugger must not disturb the run: the hold is still the full 100 ms.
grep -q "at least the 188,400,000 ticks of 100 ms" "$WORK/run.out" ||
  fail "the S3 resume's hold is short under the debugger"
[ -L "$WORK/tmp/pulsetrail-gdb-symbols.elf" ] &&
  [ "$(readlink "$WORK/tmp/pulsetrail-gdb-symbols.elf")" = "$WORK/victim" ] ||
  fail "the link planted at the old symbol path was changed"
[ "$(cat "$WORK/victim")" = "the user's file" ] || fail "a file was written through the planted link"
[ ! -e "$(dirname "$SCRIPT")" ] || fail "the private folder of the symbols is left after the run"

# --- 2. The dispatched test volume, symbols beside --gdb-symbols FILE.
start --image "$VOLUME" --dispatch --port 0x80=post --port 0x3F8=uart \
  --gdb-symbols "$WORK/symbols.gdb"
[ "$SCRIPT" = "$WORK/symbols.gdb" ] || fail "the symbols are not where --gdb-symbols says: $SCRIPT"
HELLO=$(grep -n 'PostCode(HELLO_POST_CODE);' "$SRC/tests/peims/hello.cpp" | cut -d: -f1)
session -ex "break hello.cpp:$HELLO" -ex "break producer::_ModuleEntryPoint" \
  -ex "break _ModuleEntryPoint" -ex "delete 3" -ex "break hello::RecordEntryMessage" -ex "delete 4" \
  -ex "continue" -ex "bt" -ex "continue" \
  -ex "delete" -ex "continue"
[ "$STATUS" -eq 0 ] || fail "the emulator ended with status $STATUS"
for M in pulsetrail consumer hello producer; do
  grep -Eq "^add symbol table from file \".*/$M\.debug\" with all sections offset by 0x[0-9a-f]+$" \
    "$OUT" || fail "the symbols of $M are not added where it runs"
done
grep -Eq "^Breakpoint 1, _ModuleEntryPoint \(\) at .*/tests/peims/hello\.cpp:[0-9]+$" "$OUT" ||
  fail "no stop at the line of hello.cpp"
# The plain name is one location in each module; qualified by the module's
# debug file name, it is that module's alone.
grep -Eq "^Breakpoint 3 at 0x[0-9a-f]+: _ModuleEntryPoint\. \(4 locations\)$" "$OUT" ||
  fail "the plain _ModuleEntryPoint is not one location in each of the four modules"
grep -Eq "^Breakpoint 2 at 0x[0-9a-f]+: file .*/tests/peims/producer\.cpp, line [0-9]+\.$" "$OUT" ||
  fail "producer::_ModuleEntryPoint is not the one location in producer.cpp"
# The channel library's code linked into a test PEIM has its source lines.
grep -Eq "^Breakpoint 4 at 0x[0-9a-f]+: file .*/trail/boot_trail\.cpp, line [0-9]+\.$" "$OUT" ||
  fail "hello's copy of the channel has no source lines"
grep -Eq "^Breakpoint 2, _ModuleEntryPoint \(.*\) at .*/tests/peims/producer\.cpp:[0-9]+$" "$OUT" ||
  fail "no stop at producer's entry point"
grep -q "exited normally" "$OUT" || fail "the dispatched run did not continue to its end"

# --- 3. A module run again from its copy in permanent memory.
start --image "$MEMORY" --dispatch --port 0x80=post --port 0x3F8=uart
AGAIN=$(grep -n 'Runs = 2;' "$SRC/tests/peims/shadowed.cpp" | cut -d: -f1)
[ -n "$AGAIN" ] || { echo "the line to break at is not in shadowed.cpp"; exit 1; }
session -ex "break shadowed.cpp:$AGAIN" -ex "break shadowed::_ModuleEntryPoint" \
  -ex "continue" -ex 'printf "first run at %#x\n", $pc' \
  -ex "continue" -ex 'printf "entry at %#x\n", $pc' -ex "info sharedlibrary" \
  -ex "continue" -ex 'printf "line at %#x\n", $pc' \
  -ex "continue" -ex 'printf "pe32 line at %#x\n", $pc' -ex "delete" -ex "continue"
[ "$STATUS" -eq 0 ] || fail "the emulator ended with status $STATUS"
# The range of MODULE's copy as the report gives it: sets FIRST and LAST.
copy_of() {
  RANGE=$(sed -n "s/^ *$1  *run again from permanent memory at .*(its copy \(0x[0-9A-F]*\)-\(0x[0-9A-F]*\))$/\1 \2/p" \
    "$WORK/run.out")
  [ -n "$RANGE" ] || fail "the report does not say where $1's copy lies"
  FIRST=${RANGE% *} LAST=${RANGE#* }
}
# In the copy: an address of gdb's output (after TEXT) between FIRST and LAST.
in_copy() {
  A=$(sed -n "s/^$1 \(0x[0-9a-f]*\).*/\1/p" "$OUT" | head -n 1)
  [ -n "$A" ] && [ "$((A))" -ge "$((FIRST))" ] && [ "$((A))" -le "$((LAST))" ]
}
copy_of shadowed
grep -Eq "^Breakpoint 2, _ModuleEntryPoint \(.*\) at .*/tests/peims/shadowed\.cpp:[0-9]+$" "$OUT" ||
  fail "no stop at shadowed's entry point in its first run"
in_copy "first run at" && fail "the first run stopped in the copy"
grep -Eq "^Breakpoint 2\.[0-9]+, _ModuleEntryPoint \(.*\) at .*/tests/peims/shadowed\.cpp:[0-9]+$" "$OUT" ||
  fail "no stop at the copy's entry point (a new location of breakpoint 2)"
in_copy "entry at" || fail "the second stop at the entry point is not in the copy ($FIRST-$LAST)"
grep -Eq "^Breakpoint 1\.[0-9]+, _ModuleEntryPoint \(.*\) at .*/tests/peims/shadowed\.cpp:$AGAIN$" "$OUT" ||
  fail "no stop at the line only the copy runs"
in_copy "line at" || fail "the stop at the line is not in the copy ($FIRST-$LAST)"
# info sharedlibrary: the debug file's code from where it lies in the copy.
FROM=$(sed -n 's|^\(0x[0-9a-f]*\)  *0x[0-9a-f]*  *Yes  *.*/shadowed\.debug$|\1|p' "$OUT")
[ -n "$FROM" ] && [ "$((FROM))" -ge "$((FIRST))" ] && [ "$((FROM))" -le "$((LAST))" ] ||
  fail "gdb does not list shadowed's debug file at the copy ($FIRST-$LAST): '$FROM'"
# shadowed32's copy, a PE32 image, stops at the same line.
grep -Eq "^Breakpoint 1\.[0-9]+, _ModuleEntryPoint \(.*\) at .*/tests/peims/shadowed\.cpp:$AGAIN$" "$OUT" ||
  fail "no stop at the line in shadowed32's copy"
copy_of shadowed32
in_copy "pe32 line at" || fail "the stop at the line is not in shadowed32's copy ($FIRST-$LAST)"
grep -q "exited normally" "$OUT" || fail "the run did not continue to its end"
echo "gdb sessions: source lines, listing, backtrace, finish, every register, private symbols, shadowed copies"
