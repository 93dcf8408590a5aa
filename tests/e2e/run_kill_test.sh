#!/usr/bin/env bash
# The job guard: the host killed with SIGKILL takes its listen child with it, although that
# child would run on without its parent. Usage: bash run_kill_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"

scenario
touch "$SCN/listen.linger"
start_host run --id E1 --session-id S --state-dir "$STATE"
wait_until "the listen child" at_least 1 api --adapter mobile listen
listen=$(calls_of api --adapter mobile listen | head -n 1)
wait_until "the listen child's pid" test -s "$SCN/calls/$listen/pid"
child=$(cut -d' ' -f1 "$SCN/calls/$listen/pid")
check "the listen child is the host's" "$(cut -d' ' -f2 "$SCN/calls/$listen/pid")" "$HOST_PID"
dead "$child" && fail "the listen child ended early"
kill -9 "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
HOST_PID=
wait_until "the listen child dies with the host" dead "$child"
dead "$child" || kill -9 "$child" 2>/dev/null

finish
