#!/usr/bin/env bash
# The executable replaced while the host runs: at the next housekeeping the update line, the
# host ends its session and exits 0, and about 3 s later a detached process (not the host's
# child, null streams) runs the tool's `endpoint run … --start`. A relaunch that fails keeps
# the host on the old file and is tried again at every 20th poll.
# Usage: bash run_update_test.sh <bin dir>
source "$(dirname "$0")/run_lib.sh" "$1"
DASH=$'\xe2\x80\x94'
UPDATED="adapter binary updated $DASH restarting into the new version"
mtime_ns() { date -r "$1" +%s%N; }

# replace_exe: another program writes a new file in the executable's place.
replace_exe() {
  cp "$BIN/qel-mobile-host" "$APP/qel-mobile-host.new"
  mv "$APP/qel-mobile-host.new" "$APP/qel-mobile-host"
  touch -d '+1 hour' "$APP/qel-mobile-host"
}

# --- the relaunch succeeds -------------------------------------------------------------------
scenario
start_host run --id E1 --session-id S --state-dir "$STATE"
host=$HOST_PID
wait_until "polling" at_least 1 api --adapter mobile poll
check "dance: previous copy" "$(cmp "$APP/qel-mobile-host-prev" "$BIN/qel-mobile-host" && echo same)" same
replace_exe
wait_host
check "relaunch: exit" "$RC" 0
check "relaunch: last line" "$(tail -n 1 "$ERR")" "$UPDATED"
se=$(calls_of api --adapter mobile session-end | tail -n 1)
expect_argv "relaunch: session end" "$se" api --adapter mobile session-end E1 --session-id S
wait_until "the relaunched tool" has_call endpoint run
run=$(calls_of endpoint run)
expect_argv "relaunch: command" "$run" endpoint run --adapter mobile --id E1 --start
[ "$se" \< "$run" ] || fail "relaunch: endpoint run before the session end"
check "relaunch: streams" "$(streams_of "$run")" "stdin=null stdout=null stderr=null"
parent=$(cut -d' ' -f2 "$SCN/calls/$run/pid")
[ "$parent" != "$host" ] || fail "relaunch: started as the host's child"
# The tool is run about 3 s after the relaunch, which comes after the last poll.
last_poll=$(calls_of api --adapter mobile poll | tail -n 1)
[ "$last_poll" \< "$se" ] || fail "relaunch: polled after the session end"
gap=$(($(mtime_ns "$SCN/calls/$run/argv") - $(mtime_ns "$SCN/calls/$last_poll/argv")))
[ "$gap" -ge 2900000000 ] || fail "relaunch: endpoint run only ${gap} ns after the last poll"

# --- the relaunch fails while the tool is missing, then succeeds -----------------------------
scenario
TOOL=$WORK/tool2/qel
mkdir -p "$(dirname "$TOOL")"
ln -s "$FAKE" "$TOOL"
export QEL_MOBILE_QEL_PROGRAM=$TOOL
start_host run --id E1 --session-id S --state-dir "$STATE"
wait_until "polling" at_least 1 api --adapter mobile poll
rm "$TOOL"
replace_exe
FAILED="relauncher failed (spawn relauncher: No such file or directory (os error 2)) $DASH staying on the old binary"
wait_until "the second failed relaunch" err_at_least 2 "$FAILED"
check "failed relaunch: lines" "$(grep -e '^adapter' -e '^relauncher' "$ERR")" "$UPDATED
$FAILED
$UPDATED
$FAILED"
host_gone && fail "failed relaunch: the host ended"
ln -s "$FAKE" "$TOOL"
wait_host
check "retried relaunch: exit" "$RC" 0
check "retried relaunch: last line" "$(tail -n 1 "$ERR")" "$UPDATED"
wait_until "the relaunched tool" has_call endpoint run
expect_argv "retried relaunch: command" "$(calls_of endpoint run)" endpoint run --adapter mobile --id E1 --start

# --- a second host from the same executable leaves the first one's copy alone -------------
scenario
start_host run --id E1 --session-id S --state-dir "$STATE"
first=$HOST_PID
wait_until "polling" at_least 1 api --adapter mobile poll
mkdir -p "$SCN/second"
printf 'E2 Active\n' >"$SCN/second/endpoints"
FAKE_QEL_DIR=$SCN/second "$APP/qel-mobile-host" run --id E2 --session-id S2 --state-dir "$STATE/second" \
  >"$SCN/second/out" 2>"$SCN/second/err" </dev/null &
second=$!
wait_until "the second host's first line" test -s "$SCN/second/err"
check "second host: no watch" "$(head -n 1 "$SCN/second/err")" \
  "in-place update disabled this run (exe rename dance unavailable)"
wait_until "the second host polls" test -e "$SCN/second/calls/000003"
# The first host's next housekeeping still finds its copy unchanged.
lists=$(count_calls endpoint list)
wait_until "a housekeeping query of the first host" at_least $((lists + 1)) endpoint list
wait_until "the poll after it" at_least $(($(count_calls api --adapter mobile poll) + 1)) api --adapter mobile poll
err_has "$UPDATED" && fail "second host: the first host took its start for an update"
kill -9 "$second" "$first" 2>/dev/null
wait "$second" 2>/dev/null
HOST_PID=

finish
