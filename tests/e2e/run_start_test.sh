#!/usr/bin/env bash
# `run` from its start to polling: the order and exact argument vectors of the tool commands,
# the streams each child gets, and every message and exit code of the start-up sequence.
# Usage: bash run_start_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
DASH=$'\xe2\x80\x94'

# --- no endpoint id: exit 2 before any tool command ------------------------------------------
scenario
run_host run
check "missing id: exit" "$RC" 2
check "missing id: stderr" "$(cat "$ERR")" "run: missing --id (or QEL_ENDPOINT_ID)"
[ -e "$SCN/log" ] && fail "missing id: the tool was run"
scenario
echo 3 >"$SCN/bind.code"
QEL_ENDPOINT_ID=E1 run_host run --id
check "id from the environment reaches the bind" "$(calls_of api --adapter mobile bind E1)" "000002"

# --- the bind fails: exit 1, nothing after it --------------------------------------------------
scenario
printf 'x' >"$SCN/bind.out"
printf 'denied\n' >"$SCN/bind.err"
echo 3 >"$SCN/bind.code"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "bind failed: exit" "$RC" 1
check "bind failed: stderr" "$(cat "$ERR")" "bind failed: xdenied"
check "bind failed: calls" "$(log_lines | cut -c8-)" \
  $'endpoint list --json --show-all\napi --adapter mobile bind E1 --set-session-id S --type gateway'
[ -e "$STATE" ] && fail "bind failed: the state directory was made"

# --- identity and stores that cannot be loaded: exit 1 after the bind ------------------------
scenario
mkdir -p "$STATE"
printf 'short' >"$STATE/link.key"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "identity: exit" "$RC" 1
check "identity: stderr" "$(tail -n 1 "$ERR")" "device link identity: link.key is not 32 bytes"
[ -e "$STATE/history" ] && fail "identity: a store was opened"

scenario
mkdir -p "$STATE"
printf 'h' >"$STATE/history"
printf 's' >"$STATE/spool"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "stores: exit" "$RC" 1
check "stores: last lines" "$(tail -n 3 "$ERR")" \
  "pair code (paste into the qel-mobile app):
$(sed -n 3p "$ERR")
state stores: File exists (os error 17)"
has_call api --adapter mobile poll && fail "stores: polled"
has_call api --adapter mobile seed && fail "stores: relay listener started"

scenario
mkdir -p "$STATE"
printf 's' >"$STATE/spool"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "spool only: exit" "$RC" 1
check "spool only: line" "$(tail -n 1 "$ERR")" "state stores: File exists (os error 17)"

# --- the wake before the bind ----------------------------------------------------------------
# Only exactly "Suspended" is woken; the bind follows in every case.
for status in Suspended suspended Active; do
  scenario
  printf 'E1 %s\n' "$status" >"$SCN/endpoints"
  echo 3 >"$SCN/bind.code"
  run_host run --id E1 --session-id S --state-dir "$STATE"
  if [ "$status" = Suspended ]; then
    check "wake [$status]" "$(head -n 1 "$ERR")" "woke suspended endpoint E1"
    check "wake [$status]: calls" "$(log_lines | cut -c8-)" \
      $'endpoint list --json --show-all\nendpoint wake E1\napi --adapter mobile bind E1 --set-session-id S --type gateway'
  else
    check "no wake [$status]" "$(cat "$ERR")" "bind failed: "
    has_call endpoint wake && fail "no wake [$status]: woke"
  fi
done
scenario
printf 'E1 Suspended\n' >"$SCN/endpoints"
printf 'no such endpoint\n' >"$SCN/endpoint-wake.err"
echo 1 >"$SCN/endpoint-wake.code"
echo 3 >"$SCN/bind.code"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "wake failed" "$(cat "$ERR")" "wake E1 failed (no such endpoint) $DASH continuing to bind
bind failed: "
scenario
echo 9 >"$SCN/endpoint-list.code"
echo 3 >"$SCN/bind.code"
run_host run --id E1 --session-id S --state-dir "$STATE"
check "status query failed: silent" "$(cat "$ERR")" "bind failed: "
has_call api --adapter mobile bind || fail "status query failed: no bind"

# --- a whole start, then polling -------------------------------------------------------------
scenario
start_host run --id E1 --state-dir "$STATE"
SESSION=qel-mobile-host-$HOST_PID
wait_until "two housekeeping cycles" at_least 3 endpoint list
wait_until "the listen child" has_call api --adapter mobile listen
kill -9 "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
pid=$HOST_PID
HOST_PID=

check "start: lines" "$(head -n 3 "$ERR" | sed 3d)" "bound gateway perch E1
pair code (paste into the qel-mobile app):"
pair=$(sed -n 3p "$ERR")
[[ $pair =~ ^\{\"v\":1,\"node\":\"[0-9a-f]{64}\",\"endpoint\":\"E1\",\"token\":\"[A-Za-z0-9_-]{43}\"\}$ ]] ||
  fail "start: pair code [$pair]"
check "start: pair code from the state directory" "$pair" \
  "$(QEL_MOBILE_QEL_PROGRAM=$FAKE "$BIN/qel-mobile-host" pair-code --id E1 --state-dir "$STATE")"
[ -f "$APP/qel-mobile-host-prev" ] || fail "start: no previous copy beside the executable"
[ -d "$STATE/history" ] && [ -d "$STATE/spool" ] || fail "start: stores not opened"

expect_argv "status" 000001 endpoint list --json --show-all
expect_argv "bind" 000002 api --adapter mobile bind E1 --set-session-id "$SESSION" --type gateway
poll=$(calls_of api --adapter mobile poll | head -n 1)
expect_argv "poll" "$poll" api --adapter mobile poll E1 --session-id "$SESSION"
check "poll streams" "$(streams_of "$poll")" "stdin=null stdout=pipe stderr=pipe"
seed=$(calls_of api --adapter mobile seed | head -n 1)
listen=$(calls_of api --adapter mobile listen | head -n 1)
expect_argv "seed" "$seed" api --adapter mobile seed --pid "$pid" --session-id "$SESSION"
expect_argv "listen" "$listen" api --adapter mobile listen E1 --parent-pid "$pid"
[ "$seed" \< "$listen" ] || fail "seed $seed does not come before listen $listen"
check "seed streams (inherited)" "$(streams_of "$seed")" "stdin=null stdout=file stderr=file"
check "listen streams" "$(streams_of "$listen")" "stdin=null stdout=pipe stderr=null"

# The main thread's calls after the bind: polls, with a status query after every 20th.
main_calls=$(log_lines | cut -c8- | sed -n '3,$p' | grep -v -e '^api --adapter mobile seed' \
  -e '^api --adapter mobile listen' | sed 's/^api --adapter mobile poll .*/P/;s/^endpoint list .*/L/' |
  tr -d '\n')
expected=$(printf 'P%.0s' $(seq 20))L$(printf 'P%.0s' $(seq 20))L
check "housekeeping every 20th poll" "${main_calls:0:42}" "$expected"

# --- --session-id reaches every command; started from the previous copy: no update watch -------
scenario
cp "$APP/qel-mobile-host" "$APP/gw-prev"
EXE=$APP/gw-prev start_host run --id E1 --session-id abc --state-dir "$STATE"
wait_until "the seed" has_call api --adapter mobile seed
printf 'E1 Suspended\n' >"$SCN/endpoints"
wait_host
check "session id: exit" "$RC" 0
check "no watch: first line" "$(head -n 1 "$ERR")" \
  "in-place update disabled this run (exe rename dance unavailable)"
[ -e "$APP/gw-prev-prev" ] && fail "no watch: danced"
for c in "api --adapter mobile bind E1 --set-session-id abc" \
  "api --adapter mobile poll E1 --session-id abc" \
  "api --adapter mobile seed --pid" \
  "api --adapter mobile session-end E1 --session-id abc"; do
  has_call $c || fail "session id: no call [$c]"
done
seed=$(calls_of api --adapter mobile seed | head -n 1)
check "session id: seed" "$(tr '\0' ' ' <"$SCN/calls/$seed/argv" | awk '{print $8}')" abc

finish
