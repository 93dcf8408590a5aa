#!/usr/bin/env bash
# Whether the exit on suspension cuts a message between its history and its spools. Each
# round runs `qel-mobile-host run` against fake-qel with one paired device, feeds the relay
# listener about 250 messages a second, reports the endpoint "Suspended" at a random moment
# (0.5 s to 3 s in) and, once the host has exited, counts the messages that are in the
# history and in no spool. Prints one line per round, then the rounds with such a message
# and the messages in all.
# Usage: bash bench/exit_cut.sh <bin dir> [rounds]   (a bin dir with qel-mobile-host, fake-qel)
source "$(dirname "$0")/../tests/e2e/run_lib.sh" "$1"
ROUNDS=${2:-13}

ids_of() { grep -o '"msg_id":"[^"]*"' "$1" 2>/dev/null | sort -u; }

cut_rounds=0
cut_messages=0
for r in $(seq "$ROUNDS"); do
  scenario
  mkdir -p "$STATE/spool"
  : >"$STATE/spool/ph.jsonl"
  start_host run --id E1 --session-id S --state-dir "$STATE"
  wait_until "the first listen child" at_least 1 api --adapter mobile listen || break
  (
    i=0
    while :; do
      batch=
      for _ in $(seq 25); do
        i=$((i + 1))
        batch+="<EVENT from=\"peer\" json=\"{&quot;msg-id&quot;:&quot;r$r-$i&quot;}\">m$i</EVENT>"$'\n'
      done
      printf '%s' "$batch" >>"$SCN/listen.stream"
      sleep 0.1
    done
  ) &
  feed=$!
  sleep "$(awk -v s="$RANDOM" 'BEGIN { printf "%.3f", 0.5 + 2.5 * s / 32767 }')"
  printf 'E1 Suspended\n' >"$SCN/endpoints"
  wait_host
  kill "$feed"
  wait "$feed" 2>/dev/null
  filed=$(ids_of "$STATE/history/peer.jsonl" | wc -l)
  cut=$(comm -23 <(ids_of "$STATE/history/peer.jsonl") <(ids_of "$STATE/spool/ph.jsonl") | wc -l)
  echo "round $r: exit $RC, $filed messages filed, $cut in the history and in no spool"
  [ "$cut" -gt 0 ] && cut_rounds=$((cut_rounds + 1))
  cut_messages=$((cut_messages + cut))
done
echo "rounds with a message in the history and in no spool: $cut_rounds of $ROUNDS ($cut_messages messages)"
