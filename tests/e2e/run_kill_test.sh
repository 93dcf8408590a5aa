#!/usr/bin/env bash
# The job guard: the host killed with SIGKILL takes its children with it, although they would
# run on without their parent: the listen child (started by the relay listener's thread) and
# a digest follower (started by the device link's spawner). Usage: bash run_kill_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"

# child_of CALL: CHILD becomes the pid of the tool call CALL, once it has written it; its
# parent must be the host.
child_of() {
  local parent
  CHILD=
  wait_until "call $1's pid" test -s "$SCN/calls/$1/pid" || return
  read -r CHILD parent <"$SCN/calls/$1/pid"
  check "call $1 is the host's child" "$parent" "$HOST_PID"
}

scenario
touch "$SCN/listen.linger" "$SCN/follow.linger"
start_host run --id E1 --session-id S --state-dir "$STATE"
wait_until "the listen child" at_least 1 api --adapter mobile listen
child_of "$(calls_of api --adapter mobile listen | head -n 1)"
listen=$CHILD

wait_until "the link address line" grep -q '^device link addr: ' "$ERR" || finish
NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
PORT=$(sed -n 's/^device link addr: //p' "$ERR" | grep -o '"Ip":"[^"]*"' | head -1 | sed 's/.*:\([0-9]*\)"$/\1/')
printf '{"rpc":"digest-follow","token":"%s","endpoint":"F1"}' "$(cat "$STATE/pair.token")" |
  "$BIN/phone" --addr "127.0.0.1:$PORT" --node "$NODE" >/dev/null 2>&1 &
PHONE_PID=$!
wait_until "the follow child" at_least 1 endpoint digest F1 --follow
child_of "$(calls_of endpoint digest F1 --follow | head -n 1)"
follow=$CHILD

[ -n "$listen" ] && [ -n "$follow" ] || finish
dead "$listen" && fail "the listen child ended early"
dead "$follow" && fail "the follow child ended early"
kill -9 "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
HOST_PID=
wait_until "the listen child dies with the host" dead "$listen"
wait_until "the follow child dies with the host" dead "$follow"
dead "$listen" || kill -9 "$listen" 2>/dev/null
dead "$follow" || kill -9 "$follow" 2>/dev/null
kill "$PHONE_PID" 2>/dev/null
wait "$PHONE_PID" 2>/dev/null

finish
