#!/usr/bin/env bash
# fake-qel itself, the stand-in later whole-program tests build on: queued poll answers, the
# endpoint list and wake, per-id answers, and the listen and follow streams with their stop
# files. Usage: bash fake_qel_test.sh <bin dir>
set -u
FAKE=$(cd "$1" && pwd)/fake-qel
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export FAKE_QEL_DIR=$WORK
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check NAME ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
}
# Waits (bounded) until FILE exists.
wait_for() {
  for _ in $(seq 500); do [ -e "$1" ] && return 0; sleep 0.01; done
  fail "timed out waiting for $1"
}

mkdir "$WORK/poll"
printf 'first\n' >"$WORK/poll/001"
printf 'second\n' >"$WORK/poll/002"
printf 'idle\n' >"$WORK/poll.out"
check "poll 1" "$("$FAKE" api --adapter mobile poll E --session-id s)" first
check "poll 2" "$("$FAKE" api --adapter mobile poll E --session-id s)" second
check "poll default" "$("$FAKE" api --adapter mobile poll E --session-id s)" idle
check "poll answer kept" "$(cat "$WORK/calls/000001/answer")" first

printf 'E Suspended\nF Active\n' >"$WORK/endpoints"
check "list" "$("$FAKE" endpoint list --json --show-all)" \
  '{"subnets":[{"endpoints":[{"id":"E","status":"Suspended"},{"id":"F","status":"Active"}]}]}'
"$FAKE" endpoint wake E
check "wake" "$(cat "$WORK/endpoints")" $'E Active\nF Active'

printf 'any\n' >"$WORK/endpoint-digest.out"
printf 'mine\n' >"$WORK/endpoint-digest@a_b.out"
echo 4 >"$WORK/endpoint-digest@a_b.code"
check "digest" "$("$FAKE" endpoint digest X --json)" any
out=$("$FAKE" endpoint digest "a b" --json)
check "digest per id" "$out:$?" "mine:4"

# A target too long to be part of a file name is answered like any other.
printf 'SENT\n' >"$WORK/send.out"
long=$(printf 'x%.0s' $(seq 300))
out=$(printf 'body' | "$FAKE" send "$long" --from me --user-msg --json-payload '{}' 2>"$WORK/stderr")
check "send long target" "$out:$?:$(cat "$WORK/stderr")" "SENT:0:"
rm "$WORK/send.out"

"$FAKE" nonsense 2>"$WORK/stderr"
check "unknown" "$?:$(cat "$WORK/stderr")" "64:fake-qel: unknown command"

# listen: lines as they come, a partial line held back, the position shared across children.
printf 'l1\n' >"$WORK/listen.stream"
"$FAKE" api --adapter mobile listen E --parent-pid $$ >"$WORK/listen1" &
pid=$!
wait_for "$WORK/listen.pos"
printf 'l2\npart' >>"$WORK/listen.stream"
echo 5 >"$WORK/listen.code"
touch "$WORK/listen.stop"
wait "$pid"
check "listen exit" "$?" 5
check "listen lines" "$(cat "$WORK/listen1")" $'l1\nl2'
[ -e "$WORK/listen.stop" ] && fail "listen: stop file not claimed"
printf 'ial\n' >>"$WORK/listen.stream"
touch "$WORK/listen.stop"
check "listen carries on" "$("$FAKE" api --adapter mobile listen E --parent-pid $$)" partial

# follow: every child from the start; ends when its parent has gone.
printf 'd1\nd2\n' >"$WORK/follow.stream"
touch "$WORK/follow.stop"
check "follow" "$("$FAKE" endpoint digest E --follow --json)" $'d1\nd2'
touch "$WORK/follow.stop"
check "follow again" "$("$FAKE" endpoint digest E --follow --json)" $'d1\nd2'
calls_before=$(ls "$WORK/calls" | wc -l)
(
  "$FAKE" endpoint digest E --follow --json >"$WORK/orphan" &
  echo $! >"$WORK/orphan.pid"
  # Leave only once the child has started, so that this shell was its parent.
  for _ in $(seq 500); do
    [ "$(ls "$WORK/calls" | wc -l)" -gt "$calls_before" ] && [ -e "$WORK/calls/$(ls "$WORK/calls" | tail -1)/pid" ] && break
    sleep 0.01
  done
)
wait_for "$WORK/orphan.pid"
opid=$(cat "$WORK/orphan.pid")
for _ in $(seq 500); do kill -0 "$opid" 2>/dev/null || break; sleep 0.01; done
kill -0 "$opid" 2>/dev/null && { fail "follow outlived its parent"; kill -9 "$opid"; }

# listen ends when the process named by --parent-pid has gone.
(trap - EXIT; exec sleep 1000) &
victim=$!
"$FAKE" api --adapter mobile listen E --parent-pid "$victim" >/dev/null &
lpid=$!
kill -9 "$victim"
wait "$victim" 2>/dev/null
for _ in $(seq 500); do kill -0 "$lpid" 2>/dev/null || break; sleep 0.01; done
kill -0 "$lpid" 2>/dev/null && { fail "listen outlived --parent-pid"; kill -9 "$lpid"; }

# send: the body is logged; a flood precedes the answer.
echo SENT >"$WORK/send.out"
echo 3 >"$WORK/send.flood"
out=$(printf 'body' | "$FAKE" send T --from F --user-msg --json-payload '{}')
check "send" "$out" $'   \nSENT'
check "send stdin" "$(cat "$WORK/calls/$(ls "$WORK/calls" | tail -1)/stdin")" body

# The log: one line per call, in order, with exact argv beside it.
check "log lines" "$(wc -l <"$WORK/log")" "$(ls "$WORK/calls" | wc -l)"
"$FAKE" endpoint digest $'x\ny' >/dev/null
last=$(ls "$WORK/calls" | tail -1)
check "log escapes newline" "$(tail -1 "$WORK/log")" "$last endpoint digest x\\ny"
cmp -s "$WORK/calls/$last/argv" <(printf '%s\0' endpoint digest $'x\ny') || fail "argv file"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "fake-qel: all passed"
