#!/usr/bin/env bash
# Strangers cannot lock a paired phone out of `qel-mobile-host run`: with 100 half-open
# handshakes sent (past a few under way, the host answers with a Retry and keeps nothing),
# and then with 100 held connections that sent a wrong token (past the bound of unproved
# connections, each newcomer closes an older one), the phone's new connection is served, and
# what the host closed is reported, one line a minute at most.
# Usage: bash link_admission_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
PHONE=$BIN/phone
INTRUDER=$BIN/intruder
INTRUDER_PID=
trap '[ -n "$INTRUDER_PID" ] && kill -9 "$INTRUDER_PID" 2>/dev/null; cleanup' EXIT

scenario
start_host run --id E1 --state-dir "$STATE"
STARTED=$SECONDS
wait_until "the link address line" grep -q '^device link addr: ' "$ERR" || finish
NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
PORT=$(sed -n 's/^device link addr: .*"Ip":"[0-9.]*:\([0-9]*\)".*/\1/p' "$ERR" | head -1)
ADDR=127.0.0.1:$PORT
TOKEN=$(cat "$STATE/pair.token")
ping_reply() { printf '["ping","%s"]' "$TOKEN" | "$PHONE" --addr "$ADDR" --node "$NODE"; }

"$INTRUDER" --addr "$ADDR" --node "$NODE" --half-open 100 || fail "half-open handshakes not sent"
check "ping past 100 half-open handshakes" "$(ping_reply)" '{"result":"pong"}'

mkfifo "$WORK/hold"
"$INTRUDER" --addr "$ADDR" --node "$NODE" --wrong-token 100 <"$WORK/hold" >"$WORK/held" &
INTRUDER_PID=$!
exec 9>"$WORK/hold"
wait_until "100 wrong-token connections held" grep -qx 'held 100' "$WORK/held"
check "ping past 100 held wrong-token connections" "$(ping_reply)" '{"result":"pong"}'
exec 9>&-
wait "$INTRUDER_PID"
check "intruder exit" "$?" 0
INTRUDER_PID=

wait_until "the report of closed connections" \
  grep -Eq '^device link: closed [0-9]+ unproved connections? past the limit of 64 or their deadline$' "$ERR"
# One line a minute at most.
LINES=$(grep -c '^device link: closed' "$ERR")
[ "$LINES" -le $((1 + (SECONDS - STARTED) / 60)) ] ||
  fail "$LINES report lines in $((SECONDS - STARTED)) s: $(grep '^device link: closed' "$ERR")"

kill -9 "$HOST_PID" 2>/dev/null
wait "$HOST_PID" 2>/dev/null
HOST_PID=
finish
