#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs its main job: the gateway
# (`qel-mobile-host run`) against fake-qel, the test stand-in for the qel tool, in a demo set
# up under build/demo. With arguments, runs the program with them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMH_WERROR=OFF
cmake --build build/release -j "$(nproc)"
BIN=$PWD/build/release/bin
if [ $# -gt 0 ]; then
  exec "$BIN/qel-mobile-host" "$@"
fi

# The demo: the endpoint demo-endpoint, one paired phone (a device is paired once its spool
# file exists) and one inbound message waiting in the stand-in's poll queue.
DEMO=$PWD/build/demo
rm -rf "$DEMO"
mkdir -p "$DEMO/qel/poll" "$DEMO/app" "$DEMO/state/spool"
cp "$BIN/qel-mobile-host" "$DEMO/app/"  # the run moves its own file aside, so use a copy
echo "demo-endpoint Active" >"$DEMO/qel/endpoints"
: >"$DEMO/state/spool/demo-phone.jsonl"
printf '%s\n' '<EVENT from="alice" type="msg" json="{&quot;msg-id&quot;:&quot;demo-1&quot;}">Hello from alice</EVENT>' \
  >"$DEMO/qel/poll/001"
export FAKE_QEL_DIR=$DEMO/qel QEL_MOBILE_QEL_PROGRAM=$BIN/fake-qel

echo "== qel-mobile-host run --id demo-endpoint --state-dir $DEMO/state"
"$DEMO/app/qel-mobile-host" run --id demo-endpoint --state-dir "$DEMO/state" &
host=$!
# Once the message is filed, the stand-in reports the endpoint suspended; the gateway notices
# at its next housekeeping (every 20th poll) and shuts down.
for _ in $(seq 600); do
  [ -s "$DEMO/state/spool/demo-phone.jsonl" ] && break
  sleep 0.05
done
echo "demo-endpoint Suspended" >"$DEMO/qel/endpoints"
status=0
wait "$host" || status=$?
echo "== exit code $status"
for f in "$DEMO"/state/history/*.jsonl "$DEMO"/state/spool/*.jsonl; do
  echo "== ${f#"$DEMO"/}"
  cat "$f"
done
echo "== tool commands the gateway ran (first 8 of $(wc -l <"$DEMO/qel/log"))"
head -n 8 "$DEMO/qel/log"
exit "$status"
