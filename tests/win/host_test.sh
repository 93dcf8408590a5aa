#!/usr/bin/env bash
# Whole-program tests of the Windows qel-mobile-host.exe under Wine, against the Windows
# fake-qel.exe, compared where it matters with the Linux program of the same sources:
# usage and exit codes, pair-code, send, `run` filing an inbound message, the device link
# serving the Linux phone client, device names that differ only in case or that Windows takes
# for devices, a console (in a pseudo-terminal), the job guard, and the in-place update with
# its relaunch command line recorded by a stand-in powershell.exe.
# Usage: bash host_test.sh <Windows bin dir> <Linux bin dir>   (WINE and WINEPREFIX set)
#
# Waits are bounded by generous time-outs that only guard against a hang; no test depends on
# how fast the machine is.
set -u
WBIN=$(cd "$1" && pwd)
LBIN=$(cd "$2" && pwd)
: "${WINE:?WINE names the wine64 loader}"
: "${WINEPREFIX:?WINEPREFIX names the Wine prefix}"
export WINEDEBUG=-all
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
unset QEL_ENDPOINT_ID
WORK=$(mktemp -d)
failures=0
n=0
HOST_PID=

cleanup() {
  [ -n "$HOST_PID" ] && kill -9 "$HOST_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check NAME ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got [$2], expected [$3]"
}
# same_file NAME A B: the two files hold the same bytes.
same_file() { cmp -s "$2" "$3" || fail "$1: $(od -c "$2" | head -4) differs from $(od -c "$3" | head -4)"; }

# The Windows form of a path of this machine (Wine maps the root to drive Z:).
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

# wait_until DESC COMMAND...: polls COMMAND until it succeeds; fails after 120 s.
wait_until() {
  local desc=$1
  shift
  for _ in $(seq 2400); do
    "$@" && return 0
    sleep 0.05
  done
  fail "timed out waiting until $desc"
  return 1
}

# A fresh scenario: fake-qel's directory $SCN, the state directory $STATE, the host's copy
# in $APP, and the endpoint $ID (unique to the scenario) reported "Active".
scenario() {
  n=$((n + 1))
  local root=$WORK/s$n
  SCN=$root/qel STATE=$root/state APP=$root/app OUT=$root/out ERR=$root/err
  ID=E$$x$n
  mkdir -p "$SCN" "$APP"
  cp "$WBIN/qel-mobile-host.exe" "$APP/qel-mobile-host.exe"
  printf '%s Active\n' "$ID" >"$SCN/endpoints"
  export FAKE_QEL_DIR
  FAKE_QEL_DIR=$(winpath "$SCN")
  export QEL_MOBILE_QEL_PROGRAM
  QEL_MOBILE_QEL_PROGRAM=$(winpath "$WBIN/fake-qel.exe")
}

# whost ARGS...: the Windows host to its end, from $APP; RC its exit code.
whost() {
  "$WINE" "$APP/qel-mobile-host.exe" "$@" >"$OUT" 2>"$ERR" </dev/null
  RC=$?
}
# lhost ARGS...: the Linux host the same way, into $OUT.linux and $ERR.linux.
lhost() {
  FAKE_QEL_DIR=$SCN.linux QEL_MOBILE_QEL_PROGRAM=$LBIN/fake-qel \
    "$LBIN/qel-mobile-host" "$@" >"$OUT.linux" 2>"$ERR.linux" </dev/null
  LRC=$?
}
# start_host ARGS...: the Windows host in the background; its standard error goes to a pipe
# that `cat` copies into $ERR, so a line is seen only once the host has written it through.
start_host() {
  "$WINE" "$APP/qel-mobile-host.exe" "$@" > >(cat >"$OUT") 2> >(cat >"$ERR") </dev/null &
  HOST_PID=$!
}
host_gone() { ! kill -0 "$HOST_PID" 2>/dev/null; }
# wait_host: the background host's end (120 s at most); RC its exit code.
wait_host() {
  if wait_until "the host ends" host_gone; then
    wait "$HOST_PID"
    RC=$?
  else
    kill -9 "$HOST_PID" 2>/dev/null
    wait "$HOST_PID" 2>/dev/null
    RC=killed
  fi
  HOST_PID=
}
stop_host() {
  kill -9 "$HOST_PID" 2>/dev/null
  wait "$HOST_PID" 2>/dev/null
  HOST_PID=
}

err_has() { grep -qxF -- "$1" "$ERR"; }
# The tool's calls "<n> <args>", and the numbers of those whose arguments begin with WORDS.
calls_of() { awk -v p=" $*" 'substr($0, 7, length(p)) == p { print $1 }' "$SCN/log" 2>/dev/null; }
has_call() { [ -n "$(calls_of "$@")" ]; }
expect_argv() {  # expect_argv NAME CALL ARGS...
  local name=$1 f=$SCN/calls/$2/argv
  shift 2
  [ -f "$f" ] || { fail "$name: no call"; return; }
  cmp -s "$f" <(printf '%s\0' "$@") ||
    fail "$name: argv $(tr '\0' '|' <"$f"), expected $(printf '%s|' "$@")"
}

# --- usage and exit codes: the same bytes and codes as the Linux program ---------------------
scenario
mkdir -p "$SCN.linux"
for args in "" "RUN" "--help" "list2" "pair-code" "send" "send T" "digest"; do
  # shellcheck disable=SC2086
  whost $args
  # shellcheck disable=SC2086
  lhost $args
  check "usage [$args]: exit" "$RC" "$LRC"
  same_file "usage [$args]: stdout" "$OUT" "$OUT.linux"
  same_file "usage [$args]: stderr" "$ERR" "$ERR.linux"
done
check "no arguments: exit 2" "$RC" 2
[ -e "$SCN/calls" ] && fail "usage: the tool was run"

# --- list, digest and send through fake-qel.exe: outputs and argument vectors ------------------
printf '{"subnets":[]}\n' >"$SCN/endpoint-list.out"
whost list --json
check "list: exit" "$RC" 0
check "list: stdout" "$(cat "$OUT")" '{"subnets":[]}'
expect_argv "list: argv" 000001 endpoint list --json --show-all
printf 'SENT ok\n' >"$SCN/send.out"
printf 'two\r\nlines "quoted" \xc3\xa9\n' >"$WORK/body"
"$WINE" "$APP/qel-mobile-host.exe" send 'bob b' --from me --json-payload '{"k":"a b"}' \
  <"$WORK/body" >"$OUT" 2>"$ERR"
RC=$?
check "send: exit" "$RC" 0
send=$(calls_of send)
expect_argv "send: argv" "$send" send 'bob b' --from me --user-msg --json-payload '{"k":"a b"}'
same_file "send: body unchanged" "$SCN/calls/$send/stdin" "$WORK/body"
check "send: streams" "$(cat "$SCN/calls/$send/streams")" "stdin=pipe stdout=pipe stderr=pipe"
mkdir -p "$SCN.linux"
cp "$SCN/send.out" "$SCN.linux/send.out"
FAKE_QEL_DIR=$SCN.linux QEL_MOBILE_QEL_PROGRAM=$LBIN/fake-qel "$LBIN/qel-mobile-host" \
  send 'bob b' --from me --json-payload '{"k":"a b"}' <"$WORK/body" >"$OUT.linux" 2>"$ERR.linux"
same_file "send: stdout as on Linux" "$OUT" "$OUT.linux"
printf 'boom\n' >"$SCN/endpoint-digest.err"
printf '3\n' >"$SCN/endpoint-digest.code"
whost digest E1 --json
check "digest failure: exit" "$RC" 1
cp "$SCN/endpoint-digest.err" "$SCN/endpoint-digest.code" "$SCN.linux/"
lhost digest E1 --json
same_file "digest failure: stderr as on Linux" "$ERR" "$ERR.linux"

# --- pair-code: the same text as the Linux program for the same state files ----------------
scenario
whost pair-code --id "$ID" --state-dir "$(winpath "$STATE")"
check "pair-code: exit" "$RC" 0
[ -s "$ERR" ] && fail "pair-code: stderr $(cat "$ERR")"
check "pair-code: state files" "$(stat -c %s "$STATE/link.key") $(stat -c %s "$STATE/pair.token")" "32 43"
lhost pair-code --id "$ID" --state-dir "$STATE"
check "pair-code: Linux exit" "$LRC" 0
same_file "pair-code: as on Linux" "$OUT" "$OUT.linux"
check "pair-code: one line" "$(wc -l <"$OUT")" 1
# And the other way round: the Linux program's files read by the Windows one.
rm -rf "$STATE"
lhost pair-code --id 'q"\é' --state-dir "$STATE"
whost pair-code --id 'q"\é' --state-dir "$(winpath "$STATE")"
same_file "pair-code: Linux files" "$OUT" "$OUT.linux"
# A state directory and an id outside ASCII reach the files and the text unchanged.
lhost pair-code --id 'ü' --state-dir "$WORK/état"
whost pair-code --id 'ü' --state-dir "$(winpath "$WORK/état")"
check "pair-code: non-ASCII state dir: exit" "$RC" 0
same_file "pair-code: non-ASCII state dir" "$OUT" "$OUT.linux"
printf 'x' >"$WORK/a-file"
whost pair-code --id E1 --state-dir "$(winpath "$WORK/a-file")"
check "pair-code: state dir is a file: exit" "$RC" 1
grep -q '^pair-code: .* (os error [0-9]*)$' "$ERR" || fail "pair-code: error text $(cat "$ERR")"

# --- run: an inbound message filed into history and every device's spool -------------------
scenario
mkdir -p "$STATE/spool" "$SCN/poll"
: >"$STATE/spool/phone-a.jsonl"
printf '%s\n' '<EVENT from="alice" type="note" json="{&quot;msg-id&quot;:&quot;m-1&quot;}">hi &amp; bye</EVENT>' \
  >"$SCN/poll/001"
start_host run --id "$ID" --session-id S --state-dir "$(winpath "$STATE")"
wait_until "the message is spooled" grep -q '"msg_id":"m-1"' "$STATE/spool/phone-a.jsonl"
wait_until "the inbound line" err_has "inbound from=alice spooled to 1 device(s)"
python3 - "$STATE/history/alice.jsonl" "$STATE/spool/phone-a.jsonl" <<'EOF' || fail "run: records"
import json, sys
for path, extra in ((sys.argv[1], {"dir": "in"}), (sys.argv[2], {"kind": "note"})):
    data = open(path, "rb").read()
    assert data.endswith(b"\n") and b"\r" not in data, data
    (r,) = [json.loads(l) for l in data.decode().split("\n")[:-1]]
    want = {"msg_id": "m-1", "from": "alice", "body": "hi & bye", "json": "{\"msg-id\":\"m-1\"}"}
    want.update(extra)
    assert all(r.get(k) == v for k, v in want.items()), r
EOF
bind=$(calls_of api --adapter mobile bind)
expect_argv "run: bind" "$bind" api --adapter mobile bind "$ID" --set-session-id S --type gateway
stop_host

# --- the device link: the Linux phone client against the Windows host ------------------------
# link_up: once the started host's link is up, its NODE, PORT and TOKEN. The lines arrive
# while the host runs: standard error goes to a pipe here.
link_up() {
  wait_until "the link address line" grep -q '^device link addr: ' "$ERR"
  NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
  PORT=$(sed -n 's/^device link addr: //p' "$ERR" | grep -o '"Ip":"[^"]*"' | head -1 |
    sed 's/.*:\([0-9]*\)"$/\1/')
  TOKEN=$(cat "$STATE/pair.token")
}
ask() { REPLY=$(printf '%s' "$1" | timeout 120 "$LBIN/phone" --addr "127.0.0.1:$PORT" --node "$NODE"); PRC=$?; }
# Requests naming a device of printable ASCII without quotation marks or backslashes.
pair_req() { printf '{"rpc":"pair","token":"%s","device":"%s"}' "$TOKEN" "$1"; }
drain_req() { printf '{"rpc":"spool-drain","token":"%s","device":"%s"}' "$TOKEN" "$1"; }
# event FROM ID: one inbound message from FROM whose message id, and body, is ID.
event() { printf '<EVENT from="%s" json="{&quot;msg-id&quot;:&quot;%s&quot;}">%s</EVENT>\n' "$1" "$2" "$2"; }

scenario
mkdir -p "$SCN/poll"
start_host run --id "$ID" --state-dir "$(winpath "$STATE")"
link_up
check "link: node of the pair code" "$(grep -o '"node":"[0-9a-f]*"' "$ERR")" "\"node\":\"$NODE\""
ask "[\"ping\",\"$TOKEN\"]"
check "link: ping" "$PRC:$REPLY" '0:{"result":"pong"}'
ask "{\"rpc\":\"pair\",\"token\":\"$TOKEN\",\"device\":\"ph 1\"}"
check "link: pair" "$PRC:$REPLY" "0:{\"result\":\"paired\",\"endpoint\":\"$ID\",\"host_version\":\"1.1.1\"}"
ask "{\"rpc\":\"ping\",\"token\":\"${TOKEN}x\"}"
check "link: wrong token" "$REPLY" '{"result":"error","message":"unauthorized"}'
printf 'SENT ok\n' >"$SCN/send.out"
ask "{\"rpc\":\"send\",\"token\":\"$TOKEN\",\"target\":\"bob\",\"from\":\"me\",\"json_payload\":\"{}\",\"body\":\"hello bob\"}"
check "link: send" "$REPLY" '{"result":"send-result","outcome":"sent","success":true}'
send=$(calls_of send bob)
check "link: send body" "$(cat "$SCN/calls/$send/stdin")" "hello bob"
printf '%s\n' '<EVENT from="carol">for the phone</EVENT>' >"$SCN/poll/001"
wait_until "the message reaches the spool" grep -q 'for the phone' "$STATE/spool/ph_1.jsonl"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$TOKEN\",\"device\":\"ph 1\"}"
check "link: spool-drain exit" "$PRC" 0
grep -q '"body":"for the phone"' <<<"$REPLY" || fail "link: spool-drain reply $REPLY"
ask "{\"rpc\":\"spool-drain\",\"token\":\"$TOKEN\",\"device\":\"ph 1\"}"
check "link: drained" "$REPLY" '{"result":"drained","entries":[]}'
stop_host

# --- two spellings of one device, "Phone" and "phone": one file on Windows, so one drain -------
# 200 messages arrive, 20 a poll, while phones paired under both spellings drain at once until
# everything is filed and their file is empty: each message is delivered exactly once. Each
# phone drains again as soon as more is filed, so the two spellings' drains meet while the
# appends go on; the end is an empty drain after the last message was filed. The messages are
# queued once both are paired: one polled before would be filed to no device.
scenario
TOTAL=200  # bench/win_names.sh runs the same with 600
mkdir -p "$SCN/poll.queued"
for p in $(seq 101 $((100 + TOTAL / 20))); do
  for i in $(seq 1 20); do event carol "c-$p-$i"; done >"$SCN/poll.queued/$p"
done
start_host run --id "$ID" --state-dir "$(winpath "$STATE")"
link_up
for dev in Phone phone; do
  ask "$(pair_req "$dev")"
  check "spellings: pair $dev" "$PRC:${REPLY:0:18}" '0:{"result":"paired"'
done
mv "$SCN/poll.queued" "$SCN/poll"
filed_count() { grep -c '^inbound from=carol ' "$ERR"; }
# drain_until_empty DEVICE OUT: drains into OUT, one reply a line, until all TOTAL are filed and
# a drain finds nothing; after each drain that leaves some to come, waits until more is filed.
# Gives up after 600 s (or a drain without a reply in 120 s), with a line saying why in OUT.
drain_until_empty() {
  local dev=$1 out=$2 filed reply end=$((SECONDS + 600))
  while [ "$SECONDS" -lt "$end" ]; do
    filed=$(filed_count)
    reply=$(drain_req "$dev" | timeout 120 "$LBIN/phone" --addr "127.0.0.1:$PORT" --node "$NODE")
    [ -n "$reply" ] || { echo "$dev: a drain had no reply; $filed of $TOTAL filed" >>"$out"; return; }
    printf '%s\n' "$reply" >>"$out"
    if [ "$filed" = "$TOTAL" ]; then
      [ "$reply" = '{"result":"drained","entries":[]}' ] && return 0
      continue
    fi
    while [ "$(filed_count)" = "$filed" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.05; done
  done
  echo "$dev: out of time with $(filed_count) of $TOTAL filed" >>"$out"
}
drain_until_empty Phone "$WORK/upper" &
upper=$!
drain_until_empty phone "$WORK/lower" &
lower=$!
wait "$upper" "$lower"
check "spellings: each message spooled to the one file" \
  "$(grep -c '^inbound from=carol spooled to 1 device(s)$' "$ERR")" "$TOTAL"
check "spellings: one spool file" "$(ls "$STATE/spool")" "Phone.jsonl"
python3 - "$WORK/upper" "$WORK/lower" "$TOTAL" <<'PY' || fail "spellings: deliveries"
import collections, json, sys
seen = collections.Counter()
for path in sys.argv[1:3]:
    for line in open(path):
        assert line.startswith("{"), line.strip()  # a drainer gave up
        reply = json.loads(line)
        assert reply["result"] == "drained", line
        seen.update(e["msg_id"] for e in reply["entries"])
want = {f"c-{p}-{i}" for p in range(101, 101 + int(sys.argv[3]) // 20) for i in range(1, 21)}
lost = want - set(seen)
repeated = [k for k, n in seen.items() if n > 1]
print(f"spellings draining at once: {len(lost)} of {len(want)} lost, {len(repeated)} repeated")
assert not lost and not repeated and set(seen) == want
PY
stop_host

# --- names that Windows opens as devices: ordinary files of the stores -------------------------
# Every such name pairs as a device and sends as a partner: each message is filed into the
# partner's history file and every device's spool file, and each device drains all of them.
scenario
DEVICE_NAMES=(CON PRN AUX NUL COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9
  LPT1 LPT2 LPT3 LPT4 LPT5 LPT6 LPT7 LPT8 LPT9 con.txt nul.x.y Aux.jsonl cOm1.log)
mkdir -p "$SCN/poll"
start_host run --id "$ID" --state-dir "$(winpath "$STATE")"
link_up
for name in "${DEVICE_NAMES[@]}"; do
  ask "$(pair_req "$name")"
  check "devices: pair $name" "$PRC:${REPLY:0:18}" '0:{"result":"paired"'
done
for name in "${DEVICE_NAMES[@]}"; do event "$name" "d-$name"; done >"$SCN/poll/001"
filed_all() {
  [ "$(grep -c "^inbound from=.* spooled to ${#DEVICE_NAMES[@]} device(s)$" "$ERR")" = "${#DEVICE_NAMES[@]}" ]
}
wait_until "every device name's message is filed" filed_all
grep 'failed' "$ERR" && fail "devices: a store call failed"
every_id=$(printf 'd-%s ' "${DEVICE_NAMES[@]}")
for name in "${DEVICE_NAMES[@]}"; do
  [ -f "$STATE/history/$name.jsonl" ] && [ -f "$STATE/spool/$name.jsonl" ] ||
    fail "devices: no ordinary files for $name"
  grep -q "\"msg_id\":\"d-$name\"" "$STATE/history/$name.jsonl" 2>/dev/null ||
    fail "devices: $name's message not in its history"
  ask "$(drain_req "$name")"
  got=$(python3 -c 'import json, sys
print("".join(e["msg_id"] + " " for e in json.loads(sys.argv[1])["entries"]))' "$REPLY" 2>&1)
  check "devices: $name drains every message" "$got" "$every_id"
  ask "$(drain_req "$name")"
  check "devices: $name drained" "$REPLY" '{"result":"drained","entries":[]}'
done
check "devices: history files" "$(ls "$STATE/history" | wc -l)" "${#DEVICE_NAMES[@]}"
check "devices: spool files" "$(ls "$STATE/spool" | wc -l)" "${#DEVICE_NAMES[@]}"
stop_host

# --- a console: text shown through the console's own calls, typed text read as UTF-8 ----------
# Wine gives a program run in a pseudo-terminal a console, which shows on the terminal, in the
# locale's encoding (UTF-8 here), what the program wrote to it as UTF-16. Typed text comes
# from console-typist.exe, as key presses: Wine's console drops a Ctrl+Z from a terminal.
# in_console OUT PROGRAM ARGS...: the Windows PROGRAM run in a console, its screen into OUT.
# script(1) runs the command line with $SHELL, else /bin/sh; the line is quoted for bash
# ($'...' for control characters), so bash it is.
in_console() {
  local out=$1
  shift
  SHELL=$BASH LC_ALL=C.UTF-8 timeout 120 script -qfec "$(printf '%q ' "$WINE" "$@")" /dev/null \
    </dev/null >"$out" 2>&1
}
scenario
in_console "$OUT" "$APP/qel-mobile-host.exe" list2
grep -qF $'usage: qel-mobile-host <run|pair-code|send|list|digest> \xe2\x80\xa6' "$OUT" ||
  fail "console: usage line $(od -c "$OUT" | head -5)"
# The start wakes the endpoint ("Active"): it is suspended once the host has bound.
(wait_until "the console host binds" has_call api --adapter mobile bind &&
  printf '%s Suspended\n' "$ID" >"$SCN/endpoints") &
suspender=$!
in_console "$OUT" "$APP/qel-mobile-host.exe" run --id "$ID" --session-id S --state-dir "$(winpath "$STATE")"
wait "$suspender"
grep -qF $'suspended by operator \xe2\x80\x94 shutting the gateway down' "$OUT" ||
  fail "console: suspension line $(od -c "$OUT" | tail -8)"
printf 'SENT ok\n' >"$SCN/send.out"
# Typed: lines, each ended by Enter; a Ctrl+Z inside a line is text, one that begins a line
# ends the body.
for typed in $'h\xc3\xa9llo \xe2\x80\x94\r\x1a\r' $'a\x1a b\r\xe2\x80\xa6\r\x1a\rnot read\r'; do
  before=$(calls_of send bob)
  in_console "$OUT" "$WBIN/console-typist.exe" "$typed" "$(winpath "$APP/qel-mobile-host.exe")" send bob
  send=$(comm -13 <(printf '%s\n' $before) <(calls_of send bob))
  body=$(od -An -tx1 "$SCN/calls/$send/stdin" 2>/dev/null | tr -d ' \n')
  want=$(printf '%s' "${typed%%$'\r\x1a'*}" | sed 's/\r/\r\n/g' | od -An -tx1 | tr -d ' \n')0d0a
  check "console: send's body as UTF-8 [$(printf '%q' "$typed")]" "$body" "$want"
  # The console's own cursor sequences (ESC [ ... letter) may begin a line on the screen.
  tr -d '\r' <"$OUT" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | grep -q '^Sent' || fail "console: send's outcome $(od -c "$OUT" | tail -5)"
done

# --- the job guard: the host killed takes its tool children with it ------------------------
# Wine runs each Windows process as a process of this machine; the listen child is found by
# its command line, which holds the scenario's endpoint id.
listen_pids() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q "fake-qel.exe api --adapter mobile listen $ID " &&
      echo "${p#/proc/}"
  done
}
listen_runs() { [ -n "$(listen_pids)" ]; }
listen_gone() { [ -z "$(listen_pids)" ]; }
scenario
touch "$SCN/listen.linger"
start_host run --id "$ID" --session-id S --state-dir "$(winpath "$STATE")"
wait_until "the listen child" has_call api --adapter mobile listen
wait_until "the listen child runs" listen_runs
kill -9 "$HOST_PID"
wait "$HOST_PID" 2>/dev/null
HOST_PID=
wait_until "the listen child dies with the host" listen_gone
for p in $(listen_pids); do kill -9 "$p"; done

# --- the in-place update: the rename dance, then the relaunch through PowerShell -------------
scenario
TOOLDIR="$WORK/tool's dir"
mkdir -p "$TOOLDIR" "$WORK/ps"
cp "$WBIN/fake-qel.exe" "$TOOLDIR/fake-qel.exe"
QEL_MOBILE_QEL_PROGRAM=$(winpath "$TOOLDIR/fake-qel.exe")
# Wine's own powershell.exe ignores its script; the stand-in first on the path records it.
cp "$WBIN/args-recorder.exe" "$WORK/ps/powershell.exe"
export ARGS_RECORDER_FILE
ARGS_RECORDER_FILE=$(winpath "$WORK/ps/calls")
RUNDIR="$WORK/it's here"
mkdir -p "$RUNDIR"
(cd "$RUNDIR" && WINEPATH=$(winpath "$WORK/ps") exec \
  "$WINE" "$APP/qel-mobile-host.exe" run --id "$ID" --session-id S --state-dir "$(winpath "$STATE")" \
  > >(cat >"$OUT") 2> >(cat >"$ERR") </dev/null) &
HOST_PID=$!
wait_until "polling" has_call api --adapter mobile poll
same_file "dance: the previous copy" "$APP/qel-mobile-host-prev.exe" "$WBIN/qel-mobile-host.exe"
same_file "dance: the copy in place" "$APP/qel-mobile-host.exe" "$WBIN/qel-mobile-host.exe"
[ -e "$WORK/ps/calls" ] && fail "relaunch before any update"
cp "$WBIN/qel-mobile-host.exe" "$APP/new.exe"
mv "$APP/new.exe" "$APP/qel-mobile-host.exe"
touch -d '+1 hour' "$APP/qel-mobile-host.exe"
wait_host
check "update: exit" "$RC" 0
check "update: last line" "$(tail -n 1 "$ERR")" $'adapter binary updated \xe2\x80\x94 restarting into the new version'
se=$(calls_of api --adapter mobile session-end)
expect_argv "update: session end" "$se" api --adapter mobile session-end "$ID" --session-id S
# The exact command line: the script is one argument, its double quotation marks escaped by
# the C runtime's rules, the apostrophes of the program and the directory doubled.
q_tool=$(winpath "$TOOLDIR/fake-qel.exe")
q_tool=${q_tool//\'/\'\'}
q_dir=$(winpath "$RUNDIR")
q_dir=${q_dir//\'/\'\'}
want="powershell -NoProfile -NonInteractive -Command \"\$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='cmd /c ping -n 4 127.0.0.1 > nul & \\\"$q_tool\\\" endpoint run --adapter mobile --id $ID --start'; CurrentDirectory='$q_dir'}; if (\$null -eq \$r) { exit 1 }; exit [int]\$r.ReturnValue\""
check "relaunch: PowerShell's command line" "$(cat "$WORK/ps/calls" 2>/dev/null)" "$want"

# A relauncher that fails keeps the host on the old file.
scenario
: >"$WORK/ps/calls"
(WINEPATH=$(winpath "$WORK/ps") ARGS_RECORDER_CODE=5 exec \
  "$WINE" "$APP/qel-mobile-host.exe" run --id "$ID" --session-id S --state-dir "$(winpath "$STATE")" \
  > >(cat >"$OUT") 2> >(cat >"$ERR") </dev/null) &
HOST_PID=$!
wait_until "polling" has_call api --adapter mobile poll
cp "$WBIN/qel-mobile-host.exe" "$APP/new.exe"
mv "$APP/new.exe" "$APP/qel-mobile-host.exe"
touch -d '+1 hour' "$APP/qel-mobile-host.exe"
FAILED=$'relauncher failed (relauncher WMI create exited exit code: 5) \xe2\x80\x94 staying on the old binary'
wait_until "the failed relaunch" err_has "$FAILED"
host_gone && fail "failed relaunch: the host ended"
stop_host

[ "$failures" = 0 ] && echo "all passed"
[ "$failures" = 0 ]
