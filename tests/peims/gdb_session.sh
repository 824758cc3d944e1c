#!/bin/sh
# A GDB batch session against `pulsetrail emulate --dispatch --gdb`: break at
# TrailDebugPrint, continue, read a register, step, continue to the end; the
# run must still give the 100 ms hold of an S3 resume.
#   gdb_session.sh PULSETRAIL IMAGE WORK_DIR
set -eu
PT=$1 IMAGE=$2 WORK=$3
mkdir -p "$WORK"
rm -f "$WORK/run.out" "$WORK/run.err" "$WORK/gdb.out" "$WORK/symbols.elf"
"$PT" emulate --image "$IMAGE" --dispatch --mode s3 --gdb 0 --gdb-symbols "$WORK/symbols.elf" \
  >"$WORK/run.out" 2>"$WORK/run.err" &
EMULATOR=$!
PORT=
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) (symbols.*/\1/p' "$WORK/run.err")
  [ -n "$PORT" ] && break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  kill "$EMULATOR" 2>/dev/null || true
  echo "the emulator did not say where it listens:"; cat "$WORK/run.err"; exit 1
fi
timeout 120 gdb -batch -nx \
  -ex "symbol-file $WORK/symbols.elf" \
  -ex "target remote 127.0.0.1:$PORT" \
  -ex "break TrailDebugPrint" \
  -ex "continue" \
  -ex "info registers eip" \
  -ex "stepi" \
  -ex "info registers eip" \
  -ex "delete" \
  -ex "continue" >"$WORK/gdb.out" 2>&1 || { cat "$WORK/gdb.out"; kill "$EMULATOR" 2>/dev/null; exit 1; }
STATUS=0
wait "$EMULATOR" || STATUS=$?
fail() { echo "$1"; echo "--- gdb"; cat "$WORK/gdb.out"; echo "--- emulator"; cat "$WORK/run.out" "$WORK/run.err"; exit 1; }
[ "$STATUS" -eq 0 ] || fail "the emulator ended with status $STATUS"
grep -q "Breakpoint 1, 0x[0-9a-f]* in TrailDebugPrint ()" "$WORK/gdb.out" || fail "no stop at the breakpoint"
grep -q "^eip .*<TrailDebugPrint>" "$WORK/gdb.out" || fail "EIP not read at TrailDebugPrint"
grep -q "^eip .*<TrailDebugPrint+[0-9]*>" "$WORK/gdb.out" || fail "the step did not move into TrailDebugPrint"
grep -q "exited normally" "$WORK/gdb.out" || fail "the run did not continue to its end"
# The debugger must not disturb the run: the hold is still the full 100 ms.
grep -q "at least the 188,400,000 ticks of 100 ms" "$WORK/run.out" ||
  fail "the S3 resume's hold is short under the debugger"
echo "gdb session: breakpoint, register, step and continue to the end"
