#!/usr/bin/env bash
# Inbound messages by both roads, the poll loop and the relay listener (whole EVENTs and
# fragments spread over lines), into the sender's history and the spool of every registered
# device; a message that both roads report is filed once. Usage: bash run_inbound_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"

# records FILE: the file's lines must each be one JSON record; prints them as Python reprs of
# (msg_id, from, body, json, kind, dir, ts_ms) for the checks below.
records() {
  "$PYTHON" - "$1" <<'EOF'
import json, sys
try:
    lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
except FileNotFoundError:
    sys.exit(0)
assert lines[-1] == "", "no final line feed"
for line in lines[:-1]:
    r = json.loads(line)
    print(json.dumps([r.get("msg_id"), r["from"], r["body"], r.get("json"), r.get("kind"),
                      r.get("dir"), r["ts_ms"]]))
EOF
}
# field FILE N K: field K (0 msg_id, 1 from, 2 body, 3 json, 4 kind, 5 dir, 6 ts) of record N.
field() { records "$1" | sed -n "$2p" | "$PYTHON" -c "import json,sys; print(json.loads(sys.stdin.read())[$3])"; }
count_records() { records "$1" | wc -l; }
# records_at_least FILE N
records_at_least() { [ "$(count_records "$1")" -ge "$2" ]; }
# has_id FILE ID: a record of FILE carries the message id.
has_id() { records "$1" | grep -q "^\[\"$2\""; }
UUID='^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'

scenario
mkdir -p "$STATE/spool" "$SCN/poll"
: >"$STATE/spool/phone-a.jsonl"
: >"$STATE/spool/phone-b.jsonl"
H=$STATE/history
A=$STATE/spool/phone-a.jsonl
B=$STATE/spool/phone-b.jsonl
printf '%s\n' 'noise before' \
  '<EVENT from="alice" type="note" json="{&quot;msg-id&quot;:&quot;m-1&quot;}">hi &amp; bye<br>two</EVENT>' \
  'noise between <EVENT>anon</EVENT> noise after' >"$SCN/poll/001"
start_host run --id E1 --session-id S --state-dir "$STATE"

# --- the poll road --------------------------------------------------------------------------
wait_until "the poll road filed both events" records_at_least "$A" 2
check "poll: alice history" "$(records "$H/alice.jsonl" | cut -d, -f1-6)" \
  '["m-1", "alice", "hi & bye\ntwo", "{\"msg-id\":\"m-1\"}", null, "in"'
check "poll: spool a" "$(records "$A" | sed -n 1p | cut -d, -f1-6)" \
  '["m-1", "alice", "hi & bye\ntwo", "{\"msg-id\":\"m-1\"}", "note", null'
check "poll: one time for both records" "$(field "$A" 1 6)" "$(field "$H/alice.jsonl" 1 6)"
check "poll: spools alike" "$(records "$A")" "$(records "$B")"
anon_id=$(field "$A" 2 0)
[[ $anon_id =~ $UUID ]] || fail "poll: new message id [$anon_id]"
check "poll: anonymous entry" "$(records "$A" | sed -n 2p | cut -d, -f2-6)" \
  ' "?", "anon", null, "msg", null'
check "poll: anonymous history under _" "$(field "$H/_.jsonl" 1 0):$(field "$H/_.jsonl" 1 6)" \
  "$anon_id:$(field "$A" 2 6)"
check "poll: lines" "$(grep '^inbound' "$ERR")" "inbound from=alice spooled to 2 device(s)
inbound from=? spooled to 2 device(s)"

# --- the relay road: a whole EVENT, fragments over lines, a CRLF line ----------------------
append_listen '%s\n' '<EVENT from="bob" json="{&quot;msg-id&quot;:&quot;r-1&quot;}">kept space </EVENT>'
append_listen '%s\n' 'x <EVENT-PART id="g" seq="2/3">ment</EVENT></EVENT-PART>'
append_listen '%s\n' '<EVENT-PART id="h" seq="0/1"><EVENT from="dan">solo</EVENT></EVENT-PART>'
append_listen '%s\n' '<EVENT-PART id="g" seq="0/3"><EVENT from="carol"></EVENT-PART>'
append_listen '%s\r\n' '<EVENT-PART id="g" seq="1/3">frag</EVENT-PART><EVENT from="eve">crlf</EVENT>'
wait_until "the relay road filed four events" records_at_least "$A" 6
check "relay: bob keeps his trailing space" "$(field "$H/bob.jsonl" 1 2)|$(field "$H/bob.jsonl" 1 0)" \
  "kept space |r-1"
check "relay: order into the spool" "$(records "$A" | sed -n '3,$p' | cut -d, -f2-3)" \
  ' "bob", "kept space "
 "dan", "solo"
 "carol", "fragment"
 "eve", "crlf"'
check "relay: spools alike" "$(records "$A")" "$(records "$B")"
[[ $(field "$H/carol.jsonl" 1 0) =~ $UUID ]] || fail "relay: carol's new message id"

# --- one message by both roads: history once, each spool once --------------------------------
printf '%s\n' '<EVENT from="zed" json="{&quot;msg-id&quot;:&quot;both-1&quot;}">twice</EVENT>' \
  >"$SCN/poll/002"
append_listen '%s\n' '<EVENT from="zed" json="{&quot;msg-id&quot;:&quot;both-1&quot;}">twice</EVENT>'
wait_until "the poll took the second answer" test ! -e "$SCN/poll/002"
wait_until "the relay road read its line" has_id "$A" both-1
# Both roads have seen it once the listen position is past it and the poll answer was taken;
# a later message on each road shows that neither is still filing it.
printf '%s\n' '<EVENT from="late">by poll</EVENT>' >"$SCN/poll/003"
append_listen '%s\n' '<EVENT from="late2">by relay</EVENT>'
wait_until "both later messages" test -f "$H/late.jsonl" -a -f "$H/late2.jsonl"
check "both roads: history once" "$(count_records "$H/zed.jsonl")" 1
check "both roads: spool a once" "$(records "$A" | grep -c '"both-1"')" 1
check "both roads: spool b once" "$(records "$B" | grep -c '"both-1"')" 1
check "both roads: one line" "$(err_count "inbound from=zed spooled to 2 device(s)")" 1

# --- the fan-out's own failure lines ----------------------------------------------------------
mkdir "$H/frank.jsonl"
append_listen '%s\n' '<EVENT from="frank">no history</EVENT>'
wait_until "frank spooled" grep -q '^inbound from=frank' "$ERR"
check "history failed" "$(grep -e '^history append' -e '^inbound from=frank' "$ERR")" \
  "history append failed for frank: Is a directory (os error 21)
inbound from=frank spooled to 2 device(s)"
mkdir "$STATE/spool/zz.jsonl"
append_listen '%s\n' '<EVENT from="gus">spool fails</EVENT>'
wait_until "gus filed" grep -q '^spool append failed' "$ERR"
check "spool failed" "$(grep '^spool append' "$ERR")" "spool append failed: Is a directory (os error 21)"
check "spool failed: devices before it kept the line" "$(records "$B" | tail -n 1 | cut -d, -f2)" ' "gus"'
rmdir "$STATE/spool/zz.jsonl"
rm "$A" "$B"
append_listen '%s\n' '<EVENT from="hal">nobody</EVENT>'
wait_until "hal filed" err_has "inbound from=hal spooled to 0 device(s)"
kill -9 "$HOST_PID"
HOST_PID=

finish
