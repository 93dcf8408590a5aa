#!/usr/bin/env bash
# What the Windows program loses, under Wine, to Windows' rules for names:
# (a) spellings: "Phone" and "phone" paired (one file on Windows); 600 messages arrive, 20 a
#     poll, while phones of both spellings drain at once until everything is filed and a
#     drain finds nothing. Printed per round: messages never delivered, delivered twice, and
#     whether the drainers got to the end before their deadline.
# (b) devices: for each name Windows takes for a device, a fresh host with the name paired as
#     a device and an inbound message from it as the partner. Printed per name: the pair's
#     reply, whether the message was filed into the partner's history, and whether the
#     device's drain delivered it ("stalled": no answer before the deadline).
# Every step has a deadline, so a host that stalls costs a line, not the run.
# Usage: bash bench/win_names.sh <Windows bin dir> <Linux bin dir> [rounds of (a), default 3] [a|b]
#   The Windows bin dir holds qel-mobile-host.exe and fake-qel.exe, the Linux one the phone
#   client. WINEPREFIX defaults to the prefix of scripts/test-win.sh (build/win/wineprefix).
set -u
cd "$(dirname "$0")/.."
WBIN=$(cd "$1" && pwd)
LBIN=$(cd "$2" && pwd)
ROUNDS=${3:-3}
PARTS=${4:-ab}
WINE=${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
export WINEPREFIX=${WINEPREFIX:-$(pwd)/build/win/wineprefix} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset QEL_ENDPOINT_ID
STEP=30   # seconds: deadline of one phone request, of one message being filed
DRAIN_DEADLINE=400  # seconds: both spellings' drains, all told
WORK=$(mktemp -d)
HOST_PID=
n=0

WINESERVER=$(dirname "$WINE")/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$WINE" wineboot -i >/dev/null 2>&1
  "$WINESERVER" -w
fi
# As in scripts/test-win.sh: one idle process keeps Wine's services up, so that none of them
# is started by a host and holds its output pipes.
mkfifo "$WORK/keeper"
exec 9<>"$WORK/keeper"
"$WINE" cmd.exe <&9 >/dev/null 2>&1 &
KEEPER=$!
cleanup() {
  [ -n "$HOST_PID" ] && kill -9 "$HOST_PID" 2>/dev/null
  kill "$KEEPER" 2>/dev/null
  exec 9>&-
  rm -rf "$WORK"
}
trap cleanup EXIT
"$WINE" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# until_deadline SECONDS COMMAND...: polls COMMAND until it succeeds; false at the deadline.
until_deadline() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}
scenario() {
  n=$((n + 1))
  local root=$WORK/s$n
  SCN=$root/qel STATE=$root/state APP=$root/app ERR=$root/err ID=B$$x$n
  mkdir -p "$SCN/poll" "$APP"
  cp "$WBIN/qel-mobile-host.exe" "$APP/qel-mobile-host.exe"
  printf '%s Active\n' "$ID" >"$SCN/endpoints"
  export FAKE_QEL_DIR QEL_MOBILE_QEL_PROGRAM
  FAKE_QEL_DIR=$(winpath "$SCN")
  QEL_MOBILE_QEL_PROGRAM=$(winpath "$WBIN/fake-qel.exe")
}
start_host() {
  "$WINE" "$APP/qel-mobile-host.exe" run --id "$ID" --state-dir "$(winpath "$STATE")" \
    >/dev/null 2> >(cat >"$ERR") </dev/null &
  HOST_PID=$!
}
stop_host() {
  kill -9 "$HOST_PID" 2>/dev/null
  wait "$HOST_PID" 2>/dev/null
  HOST_PID=
}
# link_up: the started host's NODE, PORT and TOKEN, once its link is up; false at the deadline.
link_up() {
  until_deadline 120 grep -qs '^device link addr: ' "$ERR" || return 1
  NODE=$(sed -n 's/^device link up: node \([0-9a-f]\{64\}\)$/\1/p' "$ERR")
  PORT=$(sed -n 's/^device link addr: //p' "$ERR" | grep -o '"Ip":"[^"]*"' | head -1 |
    sed 's/.*:\([0-9]*\)"$/\1/')
  TOKEN=$(cat "$STATE/pair.token")
}
# ask REQUEST: the reply in REPLY, "stalled" when none came before the deadline.
ask() {
  REPLY=$(printf '%s' "$1" | timeout "$STEP" "$LBIN/phone" --addr "127.0.0.1:$PORT" --node "$NODE")
  [ $? = 124 ] && REPLY=stalled
}
pair_req() { printf '{"rpc":"pair","token":"%s","device":"%s"}' "$TOKEN" "$1"; }
drain_req() { printf '{"rpc":"spool-drain","token":"%s","device":"%s"}' "$TOKEN" "$1"; }
event() { printf '<EVENT from="%s" json="{&quot;msg-id&quot;:&quot;%s&quot;}">%s</EVENT>\n' "$1" "$2" "$2"; }

# --- (a) two spellings draining at once -------------------------------------------------------
[[ $PARTS == *a* ]] && echo "(a) 600 messages, \"Phone\" and \"phone\" paired, both draining at once until empty"
# drain_until_empty DEVICE OUT: drains into OUT until all 600 are filed and a drain then finds
# nothing; "deadline" on the last line of OUT when the drains ran out of time.
drain_until_empty() {
  local dev=$1 out=$2 filed reply end=$((SECONDS + DRAIN_DEADLINE))
  while [ "$SECONDS" -lt "$end" ]; do
    filed=$(grep -c '^inbound from=carol ' "$ERR")
    REPLY=$(drain_req "$dev" | timeout "$STEP" "$LBIN/phone" --addr "127.0.0.1:$PORT" --node "$NODE")
    printf '%s\n' "$REPLY" >>"$out"
    [ "$filed" = 600 ] && [ "$REPLY" = '{"result":"drained","entries":[]}' ] && return 0
  done
  echo deadline >>"$out"
}
[[ $PARTS == *a* ]] || ROUNDS=0
for r in $(seq "$ROUNDS"); do
  scenario
  # Queued once both are paired: a message polled before would be filed to no device.
  mkdir -p "$SCN/poll.queued"
  rmdir "$SCN/poll"
  for p in $(seq 101 130); do
    for i in $(seq 1 20); do event carol "c-$p-$i"; done >"$SCN/poll.queued/$p"
  done
  start_host
  if ! link_up; then
    echo "round $r: the link did not come up"
    stop_host
    continue
  fi
  ask "$(pair_req Phone)"
  paired=${REPLY:0:19}
  ask "$(pair_req phone)"
  paired+=" ${REPLY:0:19}"
  mv "$SCN/poll.queued" "$SCN/poll"
  start=$SECONDS
  drain_until_empty Phone "$WORK/upper$r" &
  upper=$!
  drain_until_empty phone "$WORK/lower$r" &
  lower=$!
  wait "$upper" "$lower"
  took=$((SECONDS - start))
  spooled=$(grep -c '^inbound from=carol spooled to 1 device(s)$' "$ERR")
  result=$(python3 - "$STATE/history/carol.jsonl" "$WORK/upper$r" "$WORK/lower$r" <<'PY'
import collections, json, sys
filed = {json.loads(l)["msg_id"] for l in open(sys.argv[1])}
seen = collections.Counter()
drains = bad = 0
ended = "both drainers reached the end"
for path in sys.argv[2:]:
    for line in open(path):
        line = line.strip()
        if line == "deadline":
            ended = "a drainer ran out of time"
            continue
        drains += 1
        try:
            reply = json.loads(line)
            seen.update(e["msg_id"] for e in reply["entries"])
        except Exception:
            bad += 1
want = {f"c-{p}-{i}" for p in range(101, 131) for i in range(1, 21)}
lost = len(want - set(seen))
lost_filed = len(filed - set(seen))
twice = sum(1 for n in seen.values() if n > 1)
print(f"{lost} of {len(want)} never delivered ({lost_filed} of the {len(filed)} filed), "
      f"{twice} delivered twice; {drains} drains, {bad} without a reply; {ended}")
PY
)
  echo "round $r: $result; $spooled spooled to 1 device; pair: $paired; ${took}s; spool files: $(ls "$STATE/spool" | tr '\n' ' ')"
  stop_host
done

# --- (b) names that Windows takes for devices --------------------------------------------------
[[ $PARTS == *b* ]] || exit 0
echo "(b) an inbound message from each device name as partner, to it as the one paired device"
for name in CON NUL AUX PRN COM1 COM9 LPT1 LPT9 con.txt nul.x.y Aux.jsonl cOm1.log; do
  scenario
  printf '%s' "$(event "$name" "d-$name")" >"$SCN/poll.hold"
  start_host
  if ! link_up; then
    echo "$name: the link did not come up"
    stop_host
    continue
  fi
  ask "$(pair_req "$name")"
  pair=${REPLY:0:19}
  # The message is queued only now, after the pair, for the device to have a file.
  mv "$SCN/poll.hold" "$SCN/poll/001"
  if until_deadline "$STEP" grep -qs "^inbound from=$name " "$ERR"; then
    inbound=$(grep "^inbound from=$name " "$ERR" | head -1)
  else
    inbound="no inbound line (stalled)"
  fi
  if grep -qs "\"msg_id\":\"d-$name\"" "$STATE/history/$name.jsonl"; then
    history=filed
  else
    history=lost
  fi
  failed=$(grep -m1 'failed' "$ERR")
  ask "$(drain_req "$name")"
  case $REPLY in
    stalled) drain=stalled ;;
    *"\"msg_id\":\"d-$name\""*) drain=delivered ;;
    '{"result":"drained","entries":[]}') drain="not delivered (empty)" ;;
    *) drain="not delivered ($REPLY)" ;;
  esac
  echo "$name: pair $pair; history $history; drain $drain; $inbound${failed:+; $failed}"
  stop_host
done
