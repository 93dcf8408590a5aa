# Shared by the tests of `qel-mobile-host run` against fake-qel. Source it with the bin
# directory as $1. Each host runs from its own copy of the executable (the run moves its file
# aside and watches the copy), with its own scenario and state directory.
#
# Waits are bounded by generous time-outs that only guard against a hang; no test depends on
# how fast the machine is.
set -u
BIN=$(cd "$1" && pwd)
FAKE=$BIN/fake-qel
WORK=$(mktemp -d)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
unset QEL_ENDPOINT_ID
# The interpreter itself, found once: a version manager's python3 on PATH may be a script that
# takes seconds to start, and the checks run it in polling loops.
PYTHON=$(python3 -c 'import sys; print(sys.executable)')
failures=0
n=0
HOST_PID=

cleanup() {
  [ -n "$HOST_PID" ] && kill -9 "$HOST_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

check() {  # check NAME ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
}

finish() {
  [ "$failures" = 0 ] && echo "all passed"
  [ "$failures" = 0 ]
  exit $?
}

# A fresh set-up: scenario directory $SCN (FAKE_QEL_DIR), state directory $STATE, the host's
# copy $APP/qel-mobile-host, and the endpoint E1 reported "Active".
scenario() {
  n=$((n + 1))
  local root=$WORK/s$n
  SCN=$root/qel
  STATE=$root/state
  APP=$root/app
  OUT=$root/out
  ERR=$root/err
  mkdir -p "$SCN" "$APP"
  cp "$BIN/qel-mobile-host" "$APP/qel-mobile-host"
  printf 'E1 Active\n' >"$SCN/endpoints"
  export FAKE_QEL_DIR=$SCN
  export QEL_MOBILE_QEL_PROGRAM=$FAKE
}

# start_host ARGS...: the host in the background, from $APP unless EXE names another file.
start_host() {
  "${EXE:-$APP/qel-mobile-host}" "$@" >"$OUT" 2>"$ERR" </dev/null &
  HOST_PID=$!
}

# run_host ARGS...: the host to its end; RC is its exit code.
run_host() {
  "${EXE:-$APP/qel-mobile-host}" "$@" >"$OUT" 2>"$ERR" </dev/null
  RC=$?
}

# wait_until DESC COMMAND...: polls COMMAND until it succeeds; fails after 60 s.
wait_until() {
  local desc=$1
  shift
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out waiting until $desc"
  return 1
}

# wait_host: waits for the background host to end (60 s at most); RC is its exit code.
wait_host() {
  if wait_until "the host ends" host_gone; then
    wait "$HOST_PID"
    RC=$?
  else
    kill -9 "$HOST_PID" 2>/dev/null
    wait "$HOST_PID" 2>/dev/null
    RC=killed
  fi
  HOST_PID=
}

host_gone() { ! kill -0 "$HOST_PID" 2>/dev/null || [ "$(proc_state "$HOST_PID")" = Z ]; }

# The state letter of a process (R, S, Z, ...), empty when there is none.
proc_state() { sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$1/stat" 2>/dev/null; }

# A process that has ended: gone, or a zombie nobody has reaped yet.
dead() { local s; s=$(proc_state "$1"); [ -z "$s" ] || [ "$s" = Z ]; }

err_has() { grep -qxF -- "$1" "$ERR"; }
err_count() { grep -cxF -- "$1" "$ERR"; }
# err_at_least N LINE: standard error holds LINE N or more times.
err_at_least() { [ "$(err_count "$2")" -ge "$1" ]; }

# The tool's calls, one per line: "<n> <args joined by spaces>", in order of start.
log_lines() { cat "$SCN/log" 2>/dev/null; }
# The numbers of the calls whose arguments begin with WORDS.
calls_of() { log_lines | awk -v p=" $*" 'substr($0, 7, length(p)) == p { print $1 }'; }
count_calls() { calls_of "$@" | wc -l; }
has_call() { [ "$(count_calls "$@")" -gt 0 ]; }
# at_least N WORDS...: N or more calls begin with WORDS.
at_least() {
  local want=$1
  shift
  [ "$(count_calls "$@")" -ge "$want" ]
}

# expect_argv NAME CALL ARGS...: call number CALL got exactly ARGS.
expect_argv() {
  local name=$1 call=$2
  shift 2
  local f=$SCN/calls/$call/argv
  [ -f "$f" ] || { fail "$name: no call $call"; return; }
  cmp -s "$f" <(printf '%s\0' "$@") ||
    fail "$name: argv $(tr '\0' '|' <"$f"), expected $(printf '%s|' "$@")"
}

# The standard streams a call saw.
streams_of() { cat "$SCN/calls/$1/streams"; }

# append_listen TEXT: adds TEXT (printf format with its arguments) to the listen stream.
append_listen() { printf "$@" >>"$SCN/listen.stream"; }

# A file's lines that decode as records, one per line (the store's own line format).
lines_of() { [ -f "$1" ] && cat "$1" || true; }
