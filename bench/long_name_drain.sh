#!/usr/bin/env bash
# Drains of devices whose names are near the longest a spool file's name can be (255 bytes on
# Linux: a name of 249 characters and ".jsonl"). For each length the device pairs through a
# running `qel-mobile-host run`, gets a backlog of 1000 entries of 2 KB (2 MB, more than one
# reply holds), and drains six times; printed are the pair's result, the entries delivered
# (all, and distinct), how many of the backlog arrived, and the host's "spool commit failed"
# lines for the device.
# Usage: bash bench/long_name_drain.sh <bin dir>   (a bin dir with qel-mobile-host, fake-qel, phone)
source "$(dirname "$0")/../tests/e2e/run_lib.sh" "$1"
PHONE=$BIN/phone
ENTRIES=1000

scenario
start_host run --id E1 --state-dir "$STATE"
wait_until "the link address line" grep -q '^device link addr: ' "$ERR" || exit 1
NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
PORT=$(sed -n 's/^device link addr: //p' "$ERR" | grep -o '"Ip":"[^"]*"' | head -1 | sed 's/.*:\([0-9]*\)"$/\1/')
TOKEN=$(cat "$STATE/pair.token")
ask() { printf '%s' "$1" | "$PHONE" --addr "127.0.0.1:$PORT" --node "$NODE"; }

for len in 245 246 249 250; do
  device=$(printf "%${len}s" '' | tr ' ' d)
  reply=$(ask "{\"rpc\":\"pair\",\"token\":\"$TOKEN\",\"device\":\"$device\"}")
  case $reply in
    *'"paired"'*) paired=paired ;;
    *) echo "name of $len: pair refused: $reply"; continue ;;
  esac
  python3 -c '
import json, sys
for n in range(int(sys.argv[1])):
    print(json.dumps({"msg_id": "e-%d" % n, "ts_ms": 1, "from": "p", "kind": "msg", "body": "x" * 2000},
                     separators=(",", ":")))
' "$ENTRIES" >>"$STATE/spool/$device.jsonl"
  : >"$WORK/ids"
  for _ in 1 2 3 4 5 6; do
    ask "{\"rpc\":\"spool-drain\",\"token\":\"$TOKEN\",\"device\":\"$device\"}" |
      python3 -c 'import json, sys; [print(e["msg_id"]) for e in json.loads(sys.stdin.read())["entries"]]' >>"$WORK/ids"
    sleep 0.5  # the commit follows the reply
  done
  failed=$(grep -c "^spool commit failed for $device" "$ERR")
  echo "name of $len: $paired; $(wc -l <"$WORK/ids") entries delivered, $(sort -u "$WORK/ids" | wc -l) distinct, of $ENTRIES; $failed commit failures"
done
kill "$HOST_PID" 2>/dev/null
wait "$HOST_PID" 2>/dev/null
HOST_PID=
