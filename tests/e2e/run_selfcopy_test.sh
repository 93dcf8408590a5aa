#!/usr/bin/env bash
# The start-up copy of the executable: the host killed with SIGKILL at random moments of its
# start, copy included, always leaves a whole program at its path, byte for byte the one
# installed. Usage: bash run_selfcopy_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"

scenario
ORIGINAL=$BIN/qel-mobile-host
mid_copy=0
for round in $(seq 30); do
  start_host run --id E1 --session-id S --state-dir "$STATE"
  # Anywhere from before the copy starts to well after it is done.
  printf -v pause '%d.%03d' $((RANDOM % 2)) $((RANDOM % 1000))
  sleep "$pause"
  kill -9 "$HOST_PID" 2>/dev/null
  wait "$HOST_PID" 2>/dev/null
  HOST_PID=
  [ -e "$APP/qel-mobile-host.tmp" ] && mid_copy=$((mid_copy + 1))
  cmp -s "$ORIGINAL" "$APP/qel-mobile-host" || fail "round $round (killed after $pause s): the program's file differs"
  [ -x "$APP/qel-mobile-host" ] || fail "round $round: the program's file is not executable"
  left=$(ls "$APP" | grep -cv '^qel-mobile-host\(-prev\|\.tmp\)\?$')
  check "round $round: files beside the program" "$left" 0
done

echo "rounds killed while the copy was written: $mid_copy of 30"

# And after all that the program still starts, dances and runs.
polls=$(count_calls api --adapter mobile poll)
start_host run --id E1 --session-id S --state-dir "$STATE"
wait_until "a poll of the last start" at_least $((polls + 1)) api --adapter mobile poll
cmp -s "$ORIGINAL" "$APP/qel-mobile-host" || fail "after the rounds: the program's file differs"
cmp -s "$ORIGINAL" "$APP/qel-mobile-host-prev" || fail "after the rounds: the previous copy differs"
[ -e "$APP/qel-mobile-host.tmp" ] && fail "after the rounds: a temporary copy is left"
kill -9 "$HOST_PID" 2>/dev/null
wait "$HOST_PID" 2>/dev/null
HOST_PID=
finish
