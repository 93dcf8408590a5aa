#!/usr/bin/env bash
# Builds the 64-bit Windows program: installs the cross tools and Wine from Debian, builds the
# C libraries once into a cache outside the clone (keyed by the hash of their recipe), then
# cross-builds the project into build/win (executables in build/win/bin). Each stage's time is
# printed.
# Environment: QMH_WIN_CACHE (default ~/.cache/qmh-win), QMH_WIN_BUILD (default build/win),
# QMH_WIN_TARGET (default all; CI names win_tested, what scripts/test-win.sh runs).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
CACHE=${QMH_WIN_CACHE:-$HOME/.cache/qmh-win}
BUILD=${QMH_WIN_BUILD:-$ROOT/build/win}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
log() { echo "[build-win $(date +%T)] $*"; }
# stage LABEL: prints the time since the last stage.
source scripts/stage_times.sh
stage() {
  stage_elapsed
  log "$1: $STAGE_TEXT"
}

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix dpkg-dev m4 autoconf automake libtool
  autopoint gettext gperf bison pkg-config cmake ninja-build libasio-dev googletest wine64
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >/dev/null
  stage "packages"
fi

KEY=$(cat scripts/win-deps.sh scripts/quick-libtool.sh cmake/mingw-w64.cmake | sha256sum | cut -c1-16)
PREFIX=$CACHE/$KEY
if [ ! -f "$PREFIX/.complete" ]; then
  # Source packages come from the archive the machine already uses: a deb-src entry is
  # derived from its own deb entries.
  if ! apt-get source --print-uris -q gmp >/dev/null 2>&1; then
    log "adding deb-src entries derived from the machine's apt sources"
    CODENAME=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # Only the distribution's own stanzas: those whose suites name this release.
      awk -v rel="$CODENAME" 'BEGIN { RS = ""; ORS = "\n\n" }
        /(^|\n)Types: deb(\n|$)/ && $0 ~ ("\nSuites:[^\n]*" rel) {
          sub(/(^|\n)Types: deb/, "Types: deb-src"); print }' "$f" >"/tmp/qmh-src.$$"
      if [ -s "/tmp/qmh-src.$$" ]; then
        $SUDO cp "/tmp/qmh-src.$$" "/etc/apt/sources.list.d/qmh-src-$(basename "$f")"
      fi
      rm -f "/tmp/qmh-src.$$"
    done
    if [ -f /etc/apt/sources.list ]; then
      awk -v rel="$CODENAME" '$1 == "deb" && $3 ~ ("^" rel) { $1 = "deb-src"; print }' \
        /etc/apt/sources.list >"/tmp/qmh-src.$$"
      if [ -s "/tmp/qmh-src.$$" ]; then
        $SUDO cp "/tmp/qmh-src.$$" /etc/apt/sources.list.d/qmh-src.list
      fi
      rm -f "/tmp/qmh-src.$$"
    fi
    $SUDO apt-get update -q >/dev/null
  fi
  log "building the C libraries into $PREFIX (once per recipe)"
  rm -rf "$PREFIX" "$PREFIX.work"
  bash scripts/win-deps.sh "$PREFIX" "$PREFIX.work"
  rm -rf "$PREFIX.work"
  touch "$PREFIX/.complete"
  stage "C libraries"
else
  log "C libraries from the cache $PREFIX"
fi

log "cross-building the project into $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DQMH_WIN_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(($(nproc) + 1))" --target "${QMH_WIN_TARGET:-all}"
stage "project build (${QMH_WIN_TARGET:-all})"
log "done: $BUILD/bin"
