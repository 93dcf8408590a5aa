#!/usr/bin/env bash
# Installs the dependencies, builds the three programs of the demo and shows the program's
# whole job, step by step, in a demo set up under build/demo: the gateway
# (`qel-mobile-host run`) starts against fake-qel, the test stand-in for the qel tool, and
# prints its pair code; the phone test client pairs with the code's node id and token; the
# tool reports an inbound message, which the gateway files; the phone drains it from its
# spool; the tool reports the endpoint suspended and the gateway exits 0.
# With arguments, builds the program alone and runs it with them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMH_WERROR=OFF >/dev/null
BIN=$PWD/build/release/bin
if [ $# -gt 0 ]; then
  cmake --build build/release --target qel-mobile-host
  exec "$BIN/qel-mobile-host" "$@"
fi
cmake --build build/release --target qel-mobile-host fake-qel phone

DEMO=$PWD/build/demo
STATE=$DEMO/state
LOG=$DEMO/gateway.err
rm -rf "$DEMO"
mkdir -p "$DEMO/qel/poll" "$DEMO/app"
cp "$BIN/qel-mobile-host" "$DEMO/app/"  # the run moves its own file aside, so use a copy
echo "demo-endpoint Active" >"$DEMO/qel/endpoints"
export FAKE_QEL_DIR=$DEMO/qel QEL_MOBILE_QEL_PROGRAM=$BIN/fake-qel
unset QEL_ENDPOINT_ID

host=
trap '[ -n "$host" ] && kill "$host" 2>/dev/null; true' EXIT
step() { printf '\n== %s\n' "$*"; }
# The gateway's standard error lines not shown yet.
shown=0
gateway_lines() {
  local total
  total=$(wc -l <"$LOG")
  if [ "$total" -gt "$shown" ]; then
    sed -n "$((shown + 1)),${total}p" "$LOG" | sed 's/^/   gateway: /'
  fi
  shown=$total
}
# wait_for DESC SECONDS COMMAND...: polls COMMAND until it succeeds; stops the demo with a
# message after SECONDS.
wait_for() {
  local desc=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      gateway_lines
      echo "run.sh: no $desc after ${limit} s; the gateway's log is $LOG" >&2
      exit 1
    fi
    sleep 0.1
  done
}
# phone REQUEST: the phone client sends REQUEST and prints the gateway's reply.
phone() {
  echo "   phone sends:    $1"
  REPLY=$(printf '%s' "$1" | "$BIN/phone" --addr "$ADDR" --node "$NODE")
  echo "   gateway answers: $REPLY"
}

step "1. The gateway starts: qel-mobile-host run --id demo-endpoint --state-dir build/demo/state"
: >"$LOG"  # there before the first look at it, whenever the gateway's shell opens it
"$DEMO/app/qel-mobile-host" run --id demo-endpoint --state-dir "$STATE" \
  >"$DEMO/gateway.out" 2>"$LOG" </dev/null &
host=$!
wait_for "device link address from the gateway" 60 grep -q '^device link addr: ' "$LOG"
gateway_lines
CODE=$(grep -A1 '^pair code' "$LOG" | tail -1)
NODE=$(printf '%s' "$CODE" | sed -n 's/.*"node":"\([0-9a-f]*\)".*/\1/p')
TOKEN=$(printf '%s' "$CODE" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
PORT=$(grep '^device link addr: ' "$LOG" | grep -o '"Ip":"[^"]*"' | head -1 |
  sed 's/.*:\([0-9]*\)"$/\1/')
[ -n "$NODE" ] && [ -n "$TOKEN" ] && [ -n "$PORT" ] ||
  { echo "run.sh: no node id, token or port in the gateway's lines" >&2; exit 1; }
ADDR=127.0.0.1:$PORT

step "2. A phone pairs at $ADDR, pinning the pair code's node id, with its token"
phone "{\"rpc\":\"pair\",\"token\":\"$TOKEN\",\"device\":\"demo-phone\"}"
wait_for "pairing line from the gateway" 30 grep -q '^paired device demo-phone$' "$LOG"
gateway_lines

step "3. The tool reports an inbound message: alice says \"Hello from alice\""
printf '%s\n' '<EVENT from="alice" type="msg" json="{&quot;msg-id&quot;:&quot;demo-1&quot;}">Hello from alice</EVENT>' \
  >"$DEMO/qel/poll/001"
wait_for "filing of the message" 60 grep -q '^inbound from=alice spooled to 1 device(s)$' "$LOG"
gateway_lines
echo "   filed into the history, state/history/alice.jsonl: $(cat "$STATE/history/alice.jsonl")"
echo "   and into the phone's spool, state/spool/demo-phone.jsonl: $(cat "$STATE/spool/demo-phone.jsonl")"

step "4. The phone drains its spool"
phone "{\"rpc\":\"spool-drain\",\"token\":\"$TOKEN\",\"device\":\"demo-phone\"}"
printf '%s' "$REPLY" | python3 -c '
import json, sys
for e in json.load(sys.stdin)["entries"]:
    print("   the phone shows: %s: %s" % (e["from"], e["body"]))'
wait_for "emptied spool after the drain" 30 test ! -s "$STATE/spool/demo-phone.jsonl"
echo "   its spool file is empty now"

step "5. The tool reports the endpoint suspended; the gateway stops at its next housekeeping"
echo "demo-endpoint Suspended" >"$DEMO/qel/endpoints"
gone() { ! kill -0 "$host" 2>/dev/null || [ "$(sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$host/stat" 2>/dev/null)" = Z ]; }
wait_for "end of the gateway" 60 gone
status=0
wait "$host" || status=$?
host=
gateway_lines
if [ -s "$DEMO/gateway.out" ]; then
  sed 's/^/   gateway (standard output): /' "$DEMO/gateway.out"
fi
echo "   exit code $status; the gateway ran $(wc -l <"$DEMO/qel/log") tool commands (build/demo/qel/log)"
exit "$status"
