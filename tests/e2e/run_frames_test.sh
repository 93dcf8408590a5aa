#!/usr/bin/env bash
# Unfinished request frames against `qel-mobile-host run`: two connections without a token
# announce a 1 MiB frame on each of 64 streams and send all of it but the last byte
# (frame-hog). The host takes in only a bounded part of that, holds its memory bounded, and
# still answers a paired phone's ping on a new connection.
# Usage: bash run_frames_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
PHONE=$BIN/phone
MiB=$((1024 * 1024))
HOGS=2

scenario
start_host run --id E1 --state-dir "$STATE"
wait_until "the link address line" grep -q '^device link addr: ' "$ERR" || finish
NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
PORT=$(sed -n 's/^device link addr: //p' "$ERR" | grep -o '"Ip":"[^"]*"' | head -1 | sed 's/.*:\([0-9]*\)"$/\1/')
ADDR=127.0.0.1:$PORT
TOKEN=$(cat "$STATE/pair.token")
ping_host() { printf '["ping","%s"]' "$TOKEN" | "$PHONE" --addr "$ADDR" --node "$NODE"; }
rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB$/\1/p' "/proc/$HOST_PID/status"; }

check "ping before" "$(ping_host)" '{"result":"pong"}'
BEFORE=$(rss_kib)

mkfifo "$WORK/hog.in"
"$BIN/frame-hog" --addr "$ADDR" --node "$NODE" --connections $HOGS --streams 64 <"$WORK/hog.in" >"$WORK/hog.out" 2>"$WORK/hog.err" &
HOG_PID=$!
exec 7>"$WORK/hog.in"
# frame-hog gives up by itself after 120 s; on a loaded machine its start takes a while.
for _ in $(seq 3600); do
  grep -q '^settled ' "$WORK/hog.out" && break
  dead "$HOG_PID" && break
  sleep 0.05
done
grep -q '^settled ' "$WORK/hog.out" || { fail "the attack did not settle: $(cat "$WORK/hog.err")"; exec 7>&-; finish; }
TAKEN=$(sed -n 's/^settled //p' "$WORK/hog.out")
GROWTH=$(( ($(rss_kib) - BEFORE) / 1024 ))

# What the host takes in per connection: its frames' share of the budget and the narrow
# window of a connection without a token; 64 MiB each without them. The growth of its
# resident size is a loose check (a sanitizer's quarantine counts in it).
[ "$TAKEN" -le $((HOGS * 8 * MiB)) ] || fail "the host took in $TAKEN bytes of unfinished frames"
[ "$GROWTH" -le 160 ] || fail "the host grew by $GROWTH MB"
REPLY=$(ping_host)
PRC=$?
check "ping under the attack" "$REPLY" '{"result":"pong"}'
check "ping under the attack (exit)" "$PRC" 0

exec 7>&-
wait_until "frame-hog ends" dead "$HOG_PID"
wait "$HOG_PID"
check "frame-hog exit" "$?" 0
check "ping after" "$(ping_host)" '{"result":"pong"}'
finish
