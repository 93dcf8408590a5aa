#!/usr/bin/env bash
# The relay listener's passes: a listen child that ends, the fresh assembler of the next one,
# a line that is not UTF-8, a tool that cannot be started, and the endpoint suspended, which
# ends the listener and, at the next housekeeping, the host. Every line of its messages is
# checked exactly. Usage: bash run_relay_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
DASH=$'\xe2\x80\x94'
EXITED="relay listener exited; re-listening"

scenario
TOOL=$WORK/tool/qel
mkdir -p "$(dirname "$TOOL")"
ln -s "$FAKE" "$TOOL"
export QEL_MOBILE_QEL_PROGRAM=$TOOL
H=$STATE/history
start_host run --id E1 --session-id S --state-dir "$STATE"
wait_until "the first listen child" at_least 1 api --adapter mobile listen

# mtime_ns FILE
mtime_ns() { date -r "$1" +%s%N; }
now_ns() { date +%s%N; }
# The n-th call (1-based) that begins with WORDS.
nth_call() {
  local k=$1
  shift
  calls_of "$@" | sed -n "${k}p"
}
pos_at_end() { [ "$(cat "$SCN/listen.pos" 2>/dev/null)" = "$(stat -c %s "$SCN/listen.stream")" ]; }

# --- a listen child ends: the exited line, a status query, 3 s, then seed and listen ---------
append_listen '%s\n' '<EVENT-PART id="p" seq="0/2"><EVENT from="ivy">half</EVENT-PART>'
wait_until "the fragment was read" pos_at_end
stopped=$(now_ns)
touch "$SCN/listen.stop"
wait_until "the second listen child" at_least 2 api --adapter mobile listen
check "relisten: one exited line" "$(err_count "$EXITED")" 1
seed2=$(nth_call 2 api --adapter mobile seed)
listen1=$(nth_call 1 api --adapter mobile listen)
listen2=$(nth_call 2 api --adapter mobile listen)
[ "$seed2" \< "$listen2" ] || fail "relisten: seed $seed2 not before listen $listen2"
between=$(log_lines | awk -v a="$listen1" -v b="$seed2" '$1 > a && $1 < b' | cut -c8-)
[[ $between == *"endpoint list --json --show-all"* ]] || fail "relisten: no status query before the seed"
gap=$(($(mtime_ns "$SCN/calls/$seed2/argv") - stopped))
[ "$gap" -ge 2900000000 ] || fail "relisten: the next seed came ${gap} ns after the stop"

# The new child has a fresh assembler: the rest of ivy's group does not complete it.
append_listen '%s\n' '<EVENT-PART id="p" seq="1/2"></EVENT></EVENT-PART>'
append_listen '%s\n' '<EVENT from="jay">after</EVENT>'
wait_until "jay filed" test -f "$H/jay.jsonl"
[ -e "$H/ivy.jsonl" ] && fail "an incomplete group of the old child was completed"

# --- a line that is not UTF-8 ends the reading of that child ---------------------------------
append_listen '\xff\xfe bad\n%s\n' '<EVENT from="lost">after the bad line</EVENT>'
touch "$SCN/listen.stop"
wait_until "the second exited line" err_at_least 2 "$EXITED"
wait_until "the third listen child" at_least 3 api --adapter mobile listen
append_listen '%s\n' '<EVENT from="kim">next child</EVENT>'
wait_until "kim filed" test -f "$H/kim.jsonl"
[ -e "$H/lost.jsonl" ] && fail "the line after a bad line was filed"

# --- the tool cannot be started: only the spawn-failed line, one pass every 3 s --------------
rm "$TOOL"
touch "$SCN/listen.stop"
SPAWN_FAILED="relay listener spawn failed: No such file or directory (os error 2)"
wait_until "two failed passes" err_at_least 2 "$SPAWN_FAILED"
check "spawn failed: one exited line for the child that ended" "$(err_count "$EXITED")" 3
ln -s "$FAKE" "$TOOL"
wait_until "the fourth listen child" at_least 4 api --adapter mobile listen
check "spawn failed: messages" "$(grep -v -e '^inbound' -e '^bound' -e '^pair code' -e '^{' -e '^device link' "$ERR" |
  grep -c -v -e "^$EXITED\$" -e "^$SPAWN_FAILED\$")" 0

# --- suspended: the listener ends, then the host at its next housekeeping -------------------
# Right after a housekeeping query, so the relay listener's query comes well before the next.
lists=$(count_calls endpoint list)
wait_until "a housekeeping query" at_least $((lists + 1)) endpoint list
printf 'E1 Suspended\n' >"$SCN/endpoints"
touch "$SCN/listen.stop"
wait_host
check "suspended: exit" "$RC" 0
check "suspended: last lines" "$(tail -n 3 "$ERR")" "$EXITED
endpoint E1 suspended $DASH relay listener not rebinding
endpoint E1 suspended by operator $DASH shutting the gateway down"
last_listen=$(calls_of api --adapter mobile listen | tail -n 1)
after=$(log_lines | awk -v a="$last_listen" '$1 > a' | cut -c8-)
[[ $after == *"api --adapter mobile seed"* ]] && fail "suspended: the listener seeded again"
check "suspended: last call" "$(log_lines | tail -n 1 | cut -c8-)" \
  "api --adapter mobile session-end E1 --session-id S"

finish
