#!/usr/bin/env bash
# The one-shot subcommands of the built executable against fake-qel: exit codes, the exact
# bytes on each stream, and the exact argument vectors and standard input the tool receives.
# Usage: bash cli_test.sh <bin dir>
set -u
BIN=$(cd "$1" && pwd)
HOST=$BIN/qel-mobile-host
FAKE=$BIN/fake-qel
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
unset QEL_ENDPOINT_ID
failures=0
n=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A fresh scenario directory for fake-qel.
scenario() {
  n=$((n + 1))
  SCN=$WORK/scn$n
  mkdir -p "$SCN"
  export FAKE_QEL_DIR=$SCN
}

# run_host STDIN ARGS...: runs the host with the tool set to fake-qel (unless the caller set
# QEL_MOBILE_QEL_PROGRAM in PROGRAM), STDIN a file ("-" for none, "closed" for a closed fd).
PROGRAM=$FAKE
run_host() {
  local in=$1
  shift
  OUT=$WORK/out ERR=$WORK/err
  if [ "$in" = closed ]; then
    QEL_MOBILE_QEL_PROGRAM=$PROGRAM "$HOST" "$@" >"$OUT" 2>"$ERR" <&-
  elif [ "$in" = - ]; then
    QEL_MOBILE_QEL_PROGRAM=$PROGRAM "$HOST" "$@" >"$OUT" 2>"$ERR" </dev/null
  else
    QEL_MOBILE_QEL_PROGRAM=$PROGRAM "$HOST" "$@" >"$OUT" 2>"$ERR" <"$in"
  fi
  RC=$?
}

# same_bytes FILE TEXT: the file holds exactly TEXT.
same_bytes() { cmp -s "$1" <(printf '%s' "$2"); }

# expect NAME RC STDOUT STDERR: the last run's exit code and exact output.
expect() {
  local name=$1 rc=$2 out=$3 err=$4
  [ "$RC" = "$rc" ] || fail "$name: exit code $RC, expected $rc"
  same_bytes "$OUT" "$out" || fail "$name: stdout $(od -c "$OUT" | head -5), expected $(printf '%s' "$out" | od -c | head -5)"
  same_bytes "$ERR" "$err" || fail "$name: stderr $(od -c "$ERR" | head -5), expected $(printf '%s' "$err" | od -c | head -5)"
}

# expect_argv NAME CALL ARGS...: call CALL (1-based) of the scenario got exactly ARGS.
expect_argv() {
  local name=$1 call=$2
  shift 2
  local f
  f=$SCN/calls/$(printf '%06d' "$call")/argv
  [ -f "$f" ] || { fail "$name: no call $call"; return; }
  cmp -s "$f" <(printf '%s\0' "$@") || fail "$name: argv $(tr '\0' '|' <"$f"), expected $(printf '%s|' "$@")"
}

expect_no_call() { [ ! -e "$SCN/calls" ] || fail "$1: the tool was run"; }

calls() { ls "$SCN/calls" 2>/dev/null | wc -l; }

USAGE=$'usage: qel-mobile-host <run|pair-code|send|list|digest> \xe2\x80\xa6\n'

# --- the usage line --------------------------------------------------------------------------
for args in "" "RUN" "runs" "pair" "--help" "-h" "List" "list2"; do
  scenario
  if [ -z "$args" ]; then run_host -; else run_host - "$args"; fi
  expect "usage [$args]" 2 "" "$USAGE"
  expect_no_call "usage [$args]"
done
scenario
run_host - "" list
expect "usage [empty first]" 2 "" "$USAGE"

# --- list ------------------------------------------------------------------------------------
scenario
printf 'LIST' >"$SCN/endpoint-list.out"
run_host - list --id x
expect "list without newline" 0 "LIST" ""
expect_argv "list" 1 endpoint list --json --show-all
grep -qx 'stdin=null stdout=pipe stderr=pipe' "$SCN/calls/000001/streams" || fail "list: streams $(cat "$SCN/calls/000001/streams")"

scenario
printf '{"subnets":[{"endpoints":[{"id":"E","status":"Active"}]}]}\n' >"$SCN/endpoint-list.out"
run_host - list
expect "list passes output unchanged" 0 $'{"subnets":[{"endpoints":[{"id":"E","status":"Active"}]}]}\n' ""

scenario
printf a >"$SCN/endpoint-list.out"
printf 'b\n' >"$SCN/endpoint-list.err"
echo 3 >"$SCN/endpoint-list.code"
run_host - list
expect "list failure joins and trims" 1 "" $'ab\n'

scenario
echo 1 >"$SCN/endpoint-list.code"
run_host - list
expect "list failure without output" 1 "" $'\n'

scenario
printf ' \n' >"$SCN/endpoint-list.out"
printf 'word' >"$SCN/endpoint-list.err"
run_host - list
expect "list blank stdout takes stderr" 0 "word" ""

scenario
printf '\377A' >"$SCN/endpoint-list.out"
run_host - list
expect "list lossy utf-8" 0 $'\xef\xbf\xbdA' ""

# --- digest ----------------------------------------------------------------------------------
for args in "digest" "digest --json" "digest --after"; do
  scenario
  # shellcheck disable=SC2086
  run_host - $args
  expect "[$args]" 2 "" $'digest: missing <ID>\n'
  expect_no_call "[$args]"
done

scenario
printf 'DIGEST\n' >"$SCN/endpoint-digest.out"
run_host - digest E1
expect "digest" 0 $'DIGEST\n' ""
expect_argv "digest" 1 endpoint digest E1

digest_case() {  # digest_case NAME EXPECTED-ARGV... -- HOST-ARGS...
  local name=$1
  shift
  local want=()
  while [ "$1" != -- ]; do want+=("$1"); shift; done
  shift
  scenario
  run_host - digest "$@"
  [ "$RC" = 0 ] || fail "$name: exit code $RC"
  expect_argv "$name" 1 "${want[@]}"
}
digest_case "after 007" endpoint digest X --after 7 -- X --after 007
digest_case "after +5" endpoint digest X --after 5 -- X --after +5
digest_case "after -5" endpoint digest X -- X --after -5
digest_case "after 5x" endpoint digest X -- X --after 5x
digest_case "after too large" endpoint digest X -- X --after 18446744073709551616
digest_case "after max" endpoint digest X --after 18446744073709551615 -- X --after 18446744073709551615
digest_case "after empty" endpoint digest X -- X --after ""
digest_case "after plus alone" endpoint digest X -- X --after +
digest_case "trailing after" endpoint digest X -- X --after
digest_case "after --json" endpoint digest X --json -- X --after --json
digest_case "json anywhere" endpoint digest X --json --after 3 -- X --after 3 --json
digest_case "first after wins" endpoint digest X --after 1 -- X --after 1 --after 2
digest_case "single dash id" endpoint digest - -- -
digest_case "odd id" endpoint digest $'a b;c\'"$(x)\n' -- $'a b;c\'"$(x)\n'

scenario
printf 'x' >"$SCN/endpoint-digest.out"
printf 'no such endpoint \n' >"$SCN/endpoint-digest.err"
echo 2 >"$SCN/endpoint-digest.code"
run_host - digest E1 --json
expect "digest failure" 1 "" $'xno such endpoint\n'

# --- send ------------------------------------------------------------------------------------
printf '  hi\n' >"$WORK/hi"
for args in "send" "send --from" "send --x T"; do
  scenario
  # shellcheck disable=SC2086
  run_host "$WORK/hi" $args
  expect "[$args]" 2 "" $'send: missing <TARGET>\n'
  expect_no_call "[$args]"
done
scenario
printf '\377' >"$WORK/bad"
run_host "$WORK/bad" send
expect "missing target before stdin" 2 "" $'send: missing <TARGET>\n'

: >"$WORK/empty"
printf '  \n\r\n\t' >"$WORK/blank"
printf '\xe3\x80\x80\n' >"$WORK/ideo"
printf 'ok\377\n' >"$WORK/notutf8"
for in in empty blank ideo notutf8 closed; do
  scenario
  f=$WORK/$in
  [ "$in" = closed ] && f=closed
  run_host "$f" send T
  expect "send stdin $in" 2 "" $'send: empty body on stdin\n'
  expect_no_call "send stdin $in"
done

scenario
echo SENT >"$SCN/send.out"
run_host "$WORK/hi" send T
expect "send defaults" 0 $'Sent\n' ""
expect_argv "send defaults" 1 send T --from mobile-gw --user-msg --json-payload '{}'
same_bytes "$SCN/calls/000001/stdin" $'  hi\n' || fail "send: body not passed unchanged"
grep -qx 'stdin=pipe stdout=pipe stderr=pipe' "$SCN/calls/000001/streams" || fail "send: streams"

scenario
echo SENT >"$SCN/send.out"
run_host "$WORK/hi" send T --json-payload --from
expect_argv "send payload --from" 1 send T --from mobile-gw --user-msg --json-payload --from

scenario
echo SENT >"$SCN/send.out"
odd_target=$'a b;c\'"$(x)`y`\t|&'
odd_json='{"k":"v w","q":"\"","n":1}'
printf 'line1\r\n  \xc3\xa9 ; rm -rf /\n' >"$WORK/odd"
run_host "$WORK/odd" send "$odd_target" --from "-x y" --json-payload "$odd_json" --ignored z
expect "send odd values" 0 $'Sent\n' ""
expect_argv "send odd values" 1 send "$odd_target" --from "-x y" --user-msg --json-payload "$odd_json"
cmp -s "$SCN/calls/000001/stdin" "$WORK/odd" || fail "send odd values: body changed"

send_case() {  # send_case NAME STATUS-TEXT EXIT-CODE EXPECTED-STDOUT EXPECTED-RC
  scenario
  printf '%s' "$2" >"$SCN/send.out"
  echo "$3" >"$SCN/send.code"
  run_host "$WORK/hi" send T
  expect "send $1" "$5" "$4" ""
}
send_case sent-wan $'\n  \nSENT(WAN): relay\n' 0 $'SentWan\n' 0
send_case sent-wan-space $'SENT(WAN) relay\n' 0 $'Sent\n' 0
send_case queued $'QUEUED\n' 0 $'Queued\n' 0
send_case idle-only $'  QUEUED(idle-only) later\n' 0 $'QueuedIdleOnly\n' 0
send_case idle-short $'QUEUED(idle\n' 0 $'Queued\n' 0
send_case deferred $'DEFERRED\n' 0 $'Deferred\n' 0
send_case accepted '' 0 $'Accepted\n' 0
send_case accepted-blank $' \n\n' 0 $'Accepted\n' 0
send_case no-perch $'NO_PERCH no route\nmore\n' 1 $'NoPerch\n' 1
send_case other-empty '' 1 $'Other("")\n' 1
send_case lower $'sent\n' 0 $'Other("sent")\n' 1
send_case tab-quote $'bad\tthing "x"\n' 0 $'Other("bad\\tthing \\"x\\"")\n' 1

scenario
run_host "$WORK/hi" send T
printf 'NO_PERCH\n' >"$SCN/send.err"
echo 1 >"$SCN/send.code"
run_host "$WORK/hi" send T
expect "send failure on stderr" 1 $'NoPerch\n' ""

# 16 MiB each way: the tool writes 16 MiB before it reads its input.
scenario
echo SENT >"$SCN/send.out"
echo 16777216 >"$SCN/send.flood"
head -c 16777216 /dev/zero | tr '\0' 'x' >"$WORK/big"
run_host "$WORK/big" send T
expect "send 16 MiB" 0 $'Sent\n' ""
cmp -s "$SCN/calls/000001/stdin" "$WORK/big" || fail "send 16 MiB: body not received whole"

# --- the tool's program ----------------------------------------------------------------------
scenario
PROGRAM="" run_host - list
expect "empty program" 1 "" $'spawn qel: No such file or directory (os error 2)\n'
PROGRAM="" run_host "$WORK/hi" send T
expect "empty program send" 1 $'Other("spawn qel: No such file or directory (os error 2)")\n' ""

scenario
mkdir -p "$WORK/path"
ln -sf "$FAKE" "$WORK/path/qel"
printf 'FROM PATH' >"$SCN/endpoint-list.out"
(unset QEL_MOBILE_QEL_PROGRAM; PATH="$WORK/path:$PATH" "$HOST" list >"$WORK/out" 2>"$WORK/err" </dev/null)
RC=$? OUT=$WORK/out ERR=$WORK/err
expect "unset program is qel" 0 "FROM PATH" ""
(unset QEL_MOBILE_QEL_PROGRAM; PATH="$WORK/nowhere" "$HOST" list >"$WORK/out" 2>"$WORK/err" </dev/null)
RC=$?
expect "qel not found" 1 "" $'spawn qel: No such file or directory (os error 2)\n'

# --- pair-code -------------------------------------------------------------------------------
STATE=$WORK/state/a/b
pair() {  # pair ARGS...: pair-code with the environment as set by the caller
  run_host - pair-code "$@"
}
pair_code_re='^\{"v":1,"node":"[0-9a-f]{64}","endpoint":"E1","token":"[A-Za-z0-9_-]{43}"\}$'

scenario
pair --id E1 --state-dir "$STATE"
[ "$RC" = 0 ] || fail "pair-code: exit $RC: $(cat "$ERR")"
grep -Eq "$pair_code_re" "$OUT" || fail "pair-code: $(cat "$OUT")"
[ "$(tail -c 1 "$OUT" | od -An -c | tr -d ' ')" = '\n' ] || fail "pair-code: no line end"
[ "$(wc -l <"$OUT")" = 1 ] || fail "pair-code: more than one line"
[ -s "$ERR" ] && fail "pair-code: stderr $(cat "$ERR")"
[ "$(stat -c %a "$STATE/link.key")" = 600 ] || fail "link.key mode $(stat -c %a "$STATE/link.key")"
[ "$(stat -c %a "$STATE/pair.token")" = 600 ] || fail "pair.token mode"
[ "$(stat -c %s "$STATE/link.key")" = 32 ] || fail "link.key size"
[ "$(stat -c %s "$STATE/pair.token")" = 43 ] || fail "pair.token size"
grep -q "\"token\":\"$(cat "$STATE/pair.token")\"" "$OUT" || fail "pair-code: token differs from file"
cp "$OUT" "$WORK/first"
pair --id E1 --state-dir "$STATE"
cmp -s "$OUT" "$WORK/first" || fail "pair-code: not stable"
expect_no_call "pair-code"

# The endpoint id: --id first value, the environment when --id has no value, empty allowed.
endpoint_of() { sed -E 's/.*"endpoint":"(.*)","token".*/\1/' "$OUT"; }
pair --id a --id b --state-dir "$STATE"
[ "$(endpoint_of)" = a ] || fail "pair-code --id a --id b: $(endpoint_of)"
pair --state-dir "$STATE" --id ""
[ "$RC" = 0 ] && grep -q '"endpoint":"",' "$OUT" || fail "pair-code --id '': $(cat "$OUT")"
QEL_ENDPOINT_ID=from-env pair --state-dir "$STATE" --id
[ "$(endpoint_of)" = from-env ] || fail "pair-code env: $(endpoint_of)"
QEL_ENDPOINT_ID="" pair --state-dir "$STATE"
[ "$RC" = 0 ] && grep -q '"endpoint":"",' "$OUT" || fail "pair-code empty env"
QEL_ENDPOINT_ID=env pair --state-dir "$STATE" --id cli
[ "$(endpoint_of)" = cli ] || fail "pair-code --id over env"
pair --state-dir "$STATE" --id $'q"\\\x01\xc3\xa9'
[ "$(endpoint_of)" = 'q\"\\\u0001é' ] || fail "pair-code escaping: $(endpoint_of)"

pair --state-dir "$STATE"
expect "pair-code no id" 2 "" $'pair-code: missing --id (or QEL_ENDPOINT_ID)\n'
pair --state-dir "$STATE" --id
expect "pair-code --id last" 2 "" $'pair-code: missing --id (or QEL_ENDPOINT_ID)\n'
QEL_ENDPOINT_ID=$'\xff' pair --state-dir "$STATE"
expect "pair-code env not utf-8" 2 "" $'pair-code: missing --id (or QEL_ENDPOINT_ID)\n'

# The default state directory is "state" beside the executable.
mkdir -p "$WORK/exe"
cp "$HOST" "$WORK/exe/qel-mobile-host"
(cd / && "$WORK/exe/qel-mobile-host" pair-code --id E1 >"$WORK/out" 2>"$WORK/err" </dev/null)
RC=$?
[ "$RC" = 0 ] && [ -f "$WORK/exe/state/link.key" ] && [ -f "$WORK/exe/state/pair.token" ] ||
  fail "pair-code default state dir: $RC $(cat "$WORK/err")"

# Errors of the identity files.
ERRS=$WORK/errs
mkdir -p "$ERRS"
printf x >"$ERRS/file"
pair --id E --state-dir "$ERRS/file"
expect "pair-code state dir is a file" 1 "" $'pair-code: File exists (os error 17)\n'
pair --id E --state-dir "$ERRS/file/sub"
expect "pair-code state dir under a file" 1 "" $'pair-code: Not a directory (os error 20)\n'
for len in 0 31 33; do
  mkdir -p "$ERRS/k$len"
  head -c "$len" /dev/zero >"$ERRS/k$len/link.key"
  pair --id E --state-dir "$ERRS/k$len"
  expect "pair-code key of $len bytes" 1 "" $'pair-code: link.key is not 32 bytes\n'
  [ -e "$ERRS/k$len/pair.token" ] && fail "pair-code key of $len bytes: token made"
  [ "$(stat -c %s "$ERRS/k$len/link.key")" = "$len" ] || fail "pair-code key of $len bytes: key changed"
done
mkdir -p "$ERRS/t1" "$ERRS/t2"
printf '\377abc' >"$ERRS/t1/pair.token"
pair --id E --state-dir "$ERRS/t1"
expect "pair-code token 0xFF" 1 "" $'pair-code: invalid utf-8 sequence of 1 bytes from index 0\n'
[ -f "$ERRS/t1/link.key" ] || fail "pair-code: the key made before the token failed is kept"
printf 'abc\xc3' >"$ERRS/t2/pair.token"
pair --id E --state-dir "$ERRS/t2"
expect "pair-code token truncated" 1 "" $'pair-code: incomplete utf-8 byte sequence from index 3\n'
mkdir -p "$ERRS/t3"
printf '  tok en \r\n' >"$ERRS/t3/pair.token"
pair --id E --state-dir "$ERRS/t3"
grep -q '"token":"tok en"}$' "$OUT" || fail "pair-code trimmed token: $(cat "$OUT")"
: >"$ERRS/t3/pair.token"
pair --id E --state-dir "$ERRS/t3"
grep -q '"token":""}$' "$OUT" || fail "pair-code empty token: $(cat "$OUT")"
if [ "$(id -u)" != 0 ]; then
  mkdir -p "$ERRS/ro"
  chmod 500 "$ERRS/ro"
  pair --id E --state-dir "$ERRS/ro"
  expect "pair-code unwritable" 1 "" $'pair-code: Permission denied (os error 13)\n'
  chmod 700 "$ERRS/ro"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "cli e2e: all passed"
