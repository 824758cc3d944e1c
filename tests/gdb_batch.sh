# GDB batch sessions against `pulsetrail emulate --gdb 0`: sourced by the
# tests that drive the emulator from Debian's gdb (POSIX sh).
#
#   gdb_batch_start OUT ERR COMMAND...
#     Starts COMMAND (the emulator, `--gdb 0` among its arguments) in the
#     background, its output to OUT and ERR, and waits until it says where it
#     listens (at most a minute, for a loaded machine). Sets GDB_PORT,
#     GDB_SCRIPT (the symbol script it wrote) and GDB_EMULATOR (its process).
#     Returns 1, the emulator stopped, when it never said so.
#   gdb_batch_session OUT [GDB ARGUMENTS...]
#     Runs gdb in batch mode: sources the symbol script, attaches, then runs
#     the commands given (-ex ...), all its output to OUT, for at most two
#     minutes. Returns 1, the emulator stopped, when gdb fails.
#   gdb_batch_wait
#     Waits for the emulator to end; its status goes to GDB_STATUS.

gdb_batch_start() {
  _gdb_out=$1 _gdb_err=$2
  shift 2
  # The files exist before the emulator starts, so the wait below never
  # reads one that its redirection has not made yet.
  : >"$_gdb_out"
  : >"$_gdb_err"
  "$@" >"$_gdb_out" 2>"$_gdb_err" &
  GDB_EMULATOR=$!
  GDB_PORT=
  for _ in $(seq 600); do
    GDB_PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) (symbols: .*/\1/p' "$_gdb_err")
    [ -n "$GDB_PORT" ] && break
    sleep 0.1
  done
  GDB_SCRIPT=$(sed -n 's/.*(symbols: \(.*\)); in gdb:$/\1/p' "$_gdb_err")
  if [ -z "$GDB_PORT" ] || [ -z "$GDB_SCRIPT" ]; then
    kill "$GDB_EMULATOR" 2>/dev/null || true
    return 1
  fi
}

gdb_batch_session() {
  _gdb_log=$1
  shift
  : >"$_gdb_log"
  timeout 120 gdb -batch -nx -ex "source $GDB_SCRIPT" -ex "target remote 127.0.0.1:$GDB_PORT" "$@" \
    >"$_gdb_log" 2>&1 || { kill "$GDB_EMULATOR" 2>/dev/null; return 1; }
}

gdb_batch_wait() {
  GDB_STATUS=0
  wait "$GDB_EMULATOR" || GDB_STATUS=$?
}
