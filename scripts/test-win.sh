#!/usr/bin/env bash
# Runs the Windows build (scripts/build-win.sh) under Wine: the unit and table tests through
# CTest, whose emulator is Wine, then the whole-program tests of tests/win against the Linux
# build's phone client and host (build/asan/bin unless QMH_LINUX_BIN names another).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${QMH_WIN_BUILD:-$ROOT/build/win}
LINUX_BIN=${QMH_LINUX_BIN:-$ROOT/build/asan/bin}
log() { echo "[test-win $(date +%T)] $*"; }

WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || { echo "test-win: wine64 not found (scripts/build-win.sh installs it)" >&2; exit 1; }
[ -x "$BUILD/bin/qel-mobile-host.exe" ] || { echo "test-win: no Windows build in $BUILD" >&2; exit 1; }
[ -x "$LINUX_BIN/phone" ] || { echo "test-win: no Linux build in $LINUX_BIN" >&2; exit 1; }

# Wine names this machine's files in the locale's encoding: UTF-8, so that any Windows name
# has a file here (the tests make names beyond ASCII), whatever locale the caller has.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINE WINEPREFIX=$BUILD/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "making the Wine prefix"
  "$WINE" wineboot -i >/dev/null 2>&1
  # Let the set-up finish whole before any test starts a process in the prefix.
  "$(dirname "$WINE")/wineserver" -w
fi
# One server for every test, kept until the end instead of started per process.
WINESERVER=$(dirname "$WINE")/wineserver
"$WINESERVER" -p 2>/dev/null || true  # one may run already
# Wine's own services (services.exe, winedevice.exe, ...) start with the first process of a
# session and stop after the last; started by a test, they inherit its output pipe and hold
# it open, so CTest waits for an end of output that never comes. One idle process, started
# here with no pipe of anyone's, keeps them running from before the first test to the end.
KEEPER_IN=$(mktemp -u)
mkfifo "$KEEPER_IN"
exec 9<>"$KEEPER_IN"
"$WINE" cmd.exe <&9 >/dev/null 2>&1 &
KEEPER=$!
trap 'kill "$KEEPER" 2>/dev/null; exec 9>&-; rm -f "$KEEPER_IN"; "$WINESERVER" -k 2>/dev/null || true' EXIT
"$WINE" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1  # returns once the session is up

log "unit and table tests under Wine"
# Only the GoogleTest executables and the tables: nothing else may run under the emulator.
# A test is retried once: should a Wine service still catch a test's output pipe (a
# time-out), or Wine fail to start the program at all (seen once: a failure in 0.03 s with
# no output). The Linux gate runs the same tests with no retry.
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 \
  --repeat until-pass:2 -R '(_test|^table\..*)$'

log "whole-program tests under Wine"
bash tests/win/host_test.sh "$BUILD/bin" "$LINUX_BIN"
log "all Windows tests passed"
