#!/usr/bin/env bash
# The phone tool and an independent QUIC client against p2p-echo, an endpoint that requires
# "qel-mobile/link/0": a good handshake and echo, a wrong pinned node id (exit 3), no
# application protocol and the foreign client gtlsclient (which offers only "h3") refused,
# and the endpoint still serving after each refusal.
# Usage: bash phone_test.sh <bin dir>
set -u
BIN=$(cd "$1" && pwd)
WORK=$(mktemp -d)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The echo server runs until its standard input (a fifo we hold open) closes.
mkfifo "$WORK/ctl"
"$BIN/p2p-echo" <"$WORK/ctl" >"$WORK/echo.out" 2>"$WORK/echo.err" &
ECHO_PID=$!
exec 9>"$WORK/ctl"
cleanup() {
  exec 9>&-
  wait "$ECHO_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

for _ in $(seq 1 200); do
  grep -q '^port ' "$WORK/echo.out" 2>/dev/null && break
  sleep 0.05
done
NODE=$(sed -n 's/^node //p' "$WORK/echo.out")
PORT=$(sed -n 's/^port //p' "$WORK/echo.out")
[ -n "$NODE" ] && [ -n "$PORT" ] || { echo "FAIL: p2p-echo did not start: $(cat "$WORK/echo.err")"; exit 1; }
ADDR=127.0.0.1:$PORT
OTHER=$(printf '%064d' 0 | tr 0 a)

phone() {
  OUT=$WORK/out ERR=$WORK/err
  printf '%s' "$REQUEST" >"$WORK/request"
  [ -n "${RAW_BYTES:-}" ] && printf "$RAW_BYTES" >"$WORK/request"
  timeout 60 "$BIN/phone" "$@" <"$WORK/request" >"$OUT" 2>"$ERR"
  RC=$?
}

good_echo() {
  REQUEST='{"rpc":"ping","token":"t"}'
  phone --addr "$ADDR" --node "$NODE"
  [ "$RC" = 0 ] || fail "$1: phone exit $RC: $(cat "$ERR")"
  [ "$(cat "$OUT")" = "$REQUEST" ] || fail "$1: reply $(cat "$OUT")"
}

good_echo "first echo"

REQUEST='{"rpc":"ping","token":"t"}'
phone --addr "[::1]:$PORT" --node "$NODE"
[ "$RC" = 0 ] || fail "IPv6 echo: phone exit $RC: $(cat "$ERR")"

phone --addr "$ADDR" --node "$OTHER"
[ "$RC" = 3 ] || fail "wrong node id: exit $RC, expected 3: $(cat "$ERR")"
[ -s "$OUT" ] && fail "wrong node id: printed $(cat "$OUT")"
good_echo "echo after a wrong node id"

phone --addr "$ADDR" --node "$NODE" --alpn ""
[ "$RC" = 4 ] || fail "no protocol: exit $RC, expected 4: $(cat "$ERR")"
phone --addr "$ADDR" --node "$NODE" --alpn "h3"
[ "$RC" = 4 ] || fail "other protocol: exit $RC, expected 4: $(cat "$ERR")"
good_echo "echo after refused protocols"

# gtlsclient exits 0 even when refused: its output says what happened.
timeout 60 gtlsclient --exit-on-first-stream-close --timeout=5s 127.0.0.1 "$PORT" \
  "https://127.0.0.1:$PORT/" >"$WORK/gtls.out" 2>&1
grep -q 'CRYPTO_ERROR(0x178)' "$WORK/gtls.out" ||
  fail "gtlsclient: no CRYPTO_ERROR(0x178) in its output: $(grep -i -m3 'close\|error' "$WORK/gtls.out")"
good_echo "echo after gtlsclient"

# A raw, unframed request is sent as it is: the echo server reads a frame length from it.
RAW_BYTES='\000\000\000\002hi'
phone --addr "$ADDR" --node "$NODE" --raw
RAW_BYTES=
[ "$RC" = 0 ] || fail "raw: exit $RC: $(cat "$ERR")"
[ "$(cat "$OUT")" = "hi" ] || fail "raw: reply $(cat "$OUT")"

exec 9>&-
wait "$ECHO_PID"
rc=$?
[ "$rc" = 0 ] || fail "p2p-echo exit $rc: $(cat "$WORK/echo.err")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "phone e2e: all passed"
