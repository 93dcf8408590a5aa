#!/usr/bin/env bash
# The device link of `qel-mobile-host run` against fake-qel, spoken to with the phone test
# client over loopback QUIC: start-up lines, every request, refusals, malformed frames, a spool
# drained of a message the host filed, and a spool larger than one frame.
# Usage: bash link_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
PHONE=$BIN/phone

# ask REQUEST [PHONE ARGS...]: sends REQUEST (a text; one frame unless --raw is given) and
# puts the reply lines in $REPLY, the phone's exit code in $PRC.
ask() {
  local req=$1
  shift
  REPLY=$(printf '%s' "$req" | "$PHONE" --addr "$ADDR" --node "$NODE" "$@")
  PRC=$?
}
# expect_reply NAME EXPECTED: the last reply's lines, and a clean end of the stream.
expect_reply() {
  check "$1 (phone exit)" "$PRC" 0
  check "$1" "$REPLY" "$2"
}
# ask_bytes FORMAT: sends printf's output for FORMAT unframed.
ask_bytes() {
  REPLY=$(printf "$1" | "$PHONE" --addr "$ADDR" --node "$NODE" --raw)
  PRC=$?
}
tok() { printf '%s' "$TOKEN"; }

scenario
mkdir -p "$SCN/poll"
start_host run --id E1 --state-dir "$STATE"
wait_until "the link address line" grep -q '^device link addr: ' "$ERR" || finish

# --- start-up: node line, then the address line, the node the pair code's ------------------
NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
check "one node line" "$(grep -c '^device link up: node ' "$ERR")" 1
check "node of the pair code" "$(grep -o '"node":"[0-9a-f]*"' "$ERR")" "\"node\":\"$NODE\""
check "node line before the address line" \
  "$(grep -n '^device link' "$ERR" | cut -d: -f1 | tr '\n' ' ')" \
  "$(grep -n '^device link up' "$ERR" | cut -d: -f1) $(grep -n '^device link addr' "$ERR" | cut -d: -f1) "
ADDR_JSON=$(sed -n 's/^device link addr: //p' "$ERR")
"$PYTHON" -c 'import json,sys; a=json.loads(sys.argv[1]); assert a["id"]==sys.argv[2]; assert any("Ip" in e for e in a["addrs"])' \
  "$ADDR_JSON" "$NODE" || fail "address line: $ADDR_JSON"
PORT=$(printf '%s' "$ADDR_JSON" | grep -o '"Ip":"[^"]*"' | head -1 | sed 's/.*:\([0-9]*\)"$/\1/')
ADDR=127.0.0.1:$PORT
TOKEN=$(cat "$STATE/pair.token")
check "token made" "${#TOKEN}" 43

# --- pair and ping --------------------------------------------------------------------------
ask "{\"rpc\":\"pair\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
expect_reply pair '{"result":"paired","endpoint":"E1","host_version":"1.1.1"}'
wait_until "the paired line" err_has "paired device ph 1"
[ -f "$STATE/spool/ph_1.jsonl" ] || fail "pair: no spool file"
ask "[\"ping\",\"$(tok)\"]"
expect_reply ping '{"result":"pong"}'

# --- refusals: wrong tokens, and malformed frames whatever they hold ---------------------------
for t in "${TOKEN}x" "${TOKEN:0:42}" "${TOKEN:0:42}!" ""; do
  ask "{\"rpc\":\"pair\",\"token\":\"$t\",\"device\":\"intruder\"}"
  expect_reply "unauthorized [$t]" '{"result":"error","message":"unauthorized"}'
done
[ -e "$STATE/spool/intruder.jsonl" ] && fail "an unauthorised pair registered a device"
ask '{"rpc":"ping"}'
expect_reply "no token" '{"result":"error","message":"bad frame: missing field `token`"}'
ask_bytes 'xy'
expect_reply "short frame" '{"result":"error","message":"bad frame: early eof"}'
ask_bytes ''
expect_reply "no frame at all" '{"result":"error","message":"bad frame: early eof"}'
ask_bytes '\x00\x10\x00\x01'
expect_reply "length over the limit" '{"result":"error","message":"bad frame: frame too large"}'
ask_bytes '\x00\x00\x00\x03{x}'
check "not JSON (exit)" "$PRC" 0
case $REPLY in
  '{"result":"error","message":"bad frame: '*) ;;
  *) fail "not JSON: $REPLY" ;;
esac

# --- the tool's answers: list, send, digest snapshot ------------------------------------------
ask "{\"rpc\":\"list-endpoints\",\"token\":\"$(tok)\"}"
expect_reply list '{"result":"endpoints","json":"{\"subnets\":[{\"endpoints\":[{\"id\":\"E1\",\"status\":\"Active\"}]}]}\n"}'

printf 'SENT ok\n' >"$SCN/send.out"
ask "{\"rpc\":\"send\",\"token\":\"$(tok)\",\"target\":\"bob\",\"from\":\"me\",\"json_payload\":\"{\\\"msg-id\\\":\\\"s-1\\\"}\",\"body\":\"hello bob\"}"
expect_reply send '{"result":"send-result","outcome":"sent","success":true}'
SEND_CALL=$(calls_of send bob | tail -1)
expect_argv "send argv" "$SEND_CALL" send bob --from me --user-msg --json-payload '{"msg-id":"s-1"}'
check "send body" "$(cat "$SCN/calls/$SEND_CALL/stdin")" "hello bob"
printf 'NO_PERCH nobody\n' >"$SCN/send.out"
ask "{\"rpc\":\"send\",\"token\":\"$(tok)\",\"target\":\"bob\",\"from\":\"me\",\"json_payload\":\"{}\",\"body\":\"lost\"}"
expect_reply "send no perch" '{"result":"send-result","outcome":"no-perch","success":false}'

printf '{"digest":[1,2]}' >"$SCN/endpoint-digest.out"
ask "{\"rpc\":\"digest-snapshot\",\"token\":\"$(tok)\",\"endpoint\":\"E2\",\"after\":7}"
expect_reply digest '{"result":"digest","json":"{\"digest\":[1,2]}"}'
expect_argv "digest argv" "$(calls_of endpoint digest E2 | tail -1)" endpoint digest E2 --json --after 7

# --- a value that would be an option of the tool is refused before any command runs --------
ask "{\"rpc\":\"send\",\"token\":\"$(tok)\",\"target\":\"--help\",\"from\":\"me\",\"json_payload\":\"{}\",\"body\":\"x\"}"
expect_reply "send to an option" '{"result":"error","message":"invalid target: must not begin with \"-\""}'
ask "{\"rpc\":\"digest-snapshot\",\"token\":\"$(tok)\",\"endpoint\":\"--follow\"}"
expect_reply "digest of an option" '{"result":"error","message":"invalid endpoint: must not begin with \"-\""}'
ask "{\"rpc\":\"digest-follow\",\"token\":\"$(tok)\",\"endpoint\":\"-x\"}"
expect_reply "follow of an option" '{"result":"error","message":"invalid endpoint: must not begin with \"-\""}'
check "no tool command for option-like values" \
  "$(count_calls send --help):$(count_calls endpoint digest --follow):$(count_calls endpoint digest -x)" 0:0:0
ask "[\"ping\",\"$(tok)\"]"
expect_reply "ping after the refusals" '{"result":"pong"}'

# --- history: the sent message only ----------------------------------------------------------
ask "{\"rpc\":\"history-fetch\",\"token\":\"$(tok)\",\"endpoint\":\"bob\",\"limit\":0}"
check "history (exit)" "$PRC" 0
"$PYTHON" -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["result"] == "history", r
[e] = r["entries"]
assert (e["msg_id"], e["dir"], e["from"], e["body"], e["json"]) == ("s-1", "out", "me", "hello bob", "{\"msg-id\":\"s-1\"}"), e
' "$REPLY" || fail "history: $REPLY"
ask "[\"history-fetch-all\",\"$(tok)\",1]"
check "history-fetch-all (exit)" "$PRC" 0
"$PYTHON" -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["result"] == "all-history", r
assert [(h["endpoint"], [e["body"] for e in h["entries"]]) for h in r["endpoints"]] == [("bob", ["hello bob"])], r
' "$REPLY" || fail "history-fetch-all: $REPLY"

# --- spool drain: an inbound message filed by the host, drained once, then gone --------------
printf '%s\n' '<EVENT from="alice" type="note" json="{&quot;msg-id&quot;:&quot;in-1&quot;}">hi phone</EVENT>' \
  >"$SCN/poll/001"
wait_until "the inbound message is spooled" grep -q 'hi phone' "$STATE/spool/ph_1.jsonl"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
check "drain (exit)" "$PRC" 0
"$PYTHON" -c '
import json, sys
r = json.loads(sys.argv[1])
assert r["result"] == "drained", r
assert [(e.get("msg_id"), e["from"], e["kind"], e["body"]) for e in r["entries"]] == [("in-1", "alice", "note", "hi phone")], r
' "$REPLY" || fail "drain: $REPLY"
wait_until "the drained lines are cut" test ! -s "$STATE/spool/ph_1.jsonl"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
expect_reply "second drain" '{"result":"drained","entries":[]}'

# More than one frame holds: each drain delivers what fits, in order; an entry that no frame
# can hold is dropped with a line, not left to block the rest. Only the host writes spool
# files while it runs, but the file may be appended here: the last drain delivered nothing,
# so its commit leaves the file alone, and the cut of the one before was awaited above.
"$PYTHON" -c '
import json
def line(body, n): return json.dumps({"msg_id": "big-%d" % n, "ts_ms": 1, "from": "big", "kind": "note", "body": body}, separators=(",", ":"))
print(line("x" * 1100000, 0))
print(line("p" * 600000, 1))
print("not a record")
print(line("q" * 600000, 2))
print(line("tail", 3))
' >>"$STATE/spool/ph_1.jsonl"
# drained_ids NAME IDS: the last reply is one "drained" frame within the limit, with these ids.
drained_ids() {
  check "$1 (phone exit)" "$PRC" 0
  printf '%s' "$REPLY" | "$PYTHON" -c '
import json, sys
text = sys.stdin.read()
assert "\n" not in text and len(text.encode()) <= 1048576, len(text)
r = json.loads(text)
assert r["result"] == "drained", r["result"]
print(" ".join(e["msg_id"] for e in r["entries"]))
' >"$SCN/drained_ids" || fail "$1: not one drained frame"
  check "$1" "$(cat "$SCN/drained_ids")" "$2"
}
ask "{\"rpc\":\"spool-drain\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
drained_ids "first large drain" "big-1"
wait_until "the dropped line" err_has 'spool entry dropped for ph 1: too large for one frame (msg_id "big-0")'
wait_until "cut through the last delivered entry" \
  sh -c "head -1 '$STATE/spool/ph_1.jsonl' | grep -qx 'not a record'"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
drained_ids "second large drain" "big-2 big-3"
wait_until "the large entries are cut" test ! -s "$STATE/spool/ph_1.jsonl"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$(tok)\",\"device\":\"ph 1\"}"
expect_reply "drain after the large ones" '{"result":"drained","entries":[]}'

# --- digest follow: one frame per non-blank line, then the end --------------------------------
printf '%s\n' '{"d":1}' '   ' ' {"d":2} ' >"$SCN/follow.stream"
: >"$SCN/follow.stop"
ask "{\"rpc\":\"digest-follow\",\"token\":\"$(tok)\",\"endpoint\":\"E3\"}"
expect_reply follow "$(printf '%s\n%s' '{"result":"digest-delta","delta":"{\"d\":1}"}' \
  '{"result":"digest-delta","delta":" {\"d\":2} "}')"
expect_argv "follow argv" "$(calls_of endpoint digest E3 | tail -1)" endpoint digest E3 --follow --json
check "follow child streams" "$(cat "$SCN/calls/$(calls_of endpoint digest E3 | tail -1)/streams")" \
  "stdin=null stdout=pipe stderr=null"

# --- the secret stays secret -----------------------------------------------------------------
grep -qF -- "$TOKEN" "$OUT" && fail "the pair token reached standard output"
[ "$(grep -cF -- "$TOKEN" "$ERR")" = 1 ] || fail "the pair token is shown other than in the pair code"

kill -9 "$HOST_PID" 2>/dev/null
wait "$HOST_PID" 2>/dev/null
HOST_PID=
finish
