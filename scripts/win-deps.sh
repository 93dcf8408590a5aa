#!/usr/bin/env bash
# Cross-builds the C libraries for x86_64-w64-mingw32 as static libraries from Debian's own
# source packages (the same versions the Linux build links, Debian's patches applied), plus
# GoogleTest, into PREFIX. Only the libraries are built: no tools, tests or documentation.
# Usage: win-deps.sh PREFIX WORKDIR. scripts/build-win.sh calls it when its cache misses; a
# change to this file, to quick-libtool.sh or to cmake/mingw-w64.cmake changes the cache key.
#
# Starting a process is slow on these machines, and the autotools start many: configure runs
# under dash (CONFIG_SHELL, and so do the makefiles' recipes), dependency tracking is off, and
# libtool's compile mode is done by quick-libtool.sh.
#
# Builds that do not need each other run side by side: GMP, Nettle, GnuTLS and ngtcp2 one
# after another (each links the one before), and beside them GnuTLS's autoreconf, libsodium
# and GoogleTest. Each step's time is logged.
set -euo pipefail
PREFIX=${1:?usage: win-deps.sh PREFIX WORKDIR}
W=${2:?usage: win-deps.sh PREFIX WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST=x86_64-w64-mingw32
J=$(($(nproc) + 1))
TC=$ROOT/cmake/mingw-w64.cmake
export QMH_WIN_PREFIX=$PREFIX PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
mkdir -p "$W/src" "$W/build" "$PREFIX/lib/pkgconfig" "$PREFIX/asio-include"
export CONFIG_SHELL=/bin/dash
log() { echo "[win-deps $(date +%T)] $*"; }
# step LOG NAME COMMAND...: runs one step with its output in LOG, logs its time; on failure
# shows the log's tail.
step() {
  local logf=$1 name=$2 t=$SECONDS
  shift 2
  if ! "$@" >"$logf" 2>&1; then
    echo "win-deps: $name failed: $* (log $logf)" >&2
    tail -40 "$logf" >&2
    return 1
  fi
  log "$name: $((SECONDS - t)) s"
}

# quick_libtool: the make variable that hands the compiles of the libtool in this directory
# to quick-libtool.sh, once that libtool is seen to build static libraries only.
quick_libtool() {
  local v
  for v in build_libtool_libs=no build_old_libs=yes 'compiler_c_o="yes"'; do
    [ "$(grep -m1 "^${v%%=*}=" libtool)" = "$v" ] || {
      echo "win-deps: $(pwd)/libtool: not $v" >&2
      return 1
    }
  done
  echo "LIBTOOL=\$(SHELL) $ROOT/scripts/quick-libtool.sh \$(top_builddir)/libtool"
}

ln -sf /usr/include/asio.hpp "$PREFIX/asio-include/asio.hpp"
ln -sfn /usr/include/asio "$PREFIX/asio-include/asio"

cd "$W/src"
step "$W/source.log" "source packages fetched" apt-get source gmp nettle gnutls28 ngtcp2 libsodium
srcdir() { find "$W/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }
GMP=$(srcdir gmp) NETTLE=$(srcdir nettle) GNUTLS=$(srcdir gnutls28) NGTCP2=$(srcdir ngtcp2)
SODIUM=$(srcdir libsodium)

gmp() {
  # Debian's patches edit configure.ac (the dfsg tarball has no doc/), so regenerate.
  (cd "$GMP" && step "$W/gmp-autoreconf.log" "gmp autoreconf" autoreconf -fi)
  mkdir -p "$W/build/gmp" && cd "$W/build/gmp"
  # Generic x86-64 code: --enable-fat would build every routine for a dozen processors, and
  # the link's public-key work is too small for it to matter.
  step configure.log "gmp configure" "$GMP/configure" --host=$HOST --prefix="$PREFIX" \
    --enable-static --disable-shared --disable-dependency-tracking CFLAGS=-O2
  local lt
  lt=$(quick_libtool)
  step make.log "gmp make" make -j"$J" "$lt"
  step install.log "gmp install" make install
}

nettle() {
  # Debian's patch edits configure itself: no autoreconf. The libraries alone, not the
  # tools, examples and test programs of the other directories.
  mkdir -p "$W/build/nettle" && cd "$W/build/nettle"
  step configure.log "nettle configure" "$NETTLE/configure" --host=$HOST --prefix="$PREFIX" \
    --libdir="$PREFIX/lib" --enable-static --disable-shared --disable-documentation \
    --disable-openssl --enable-fat \
    CFLAGS=-O2 CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
  step make.log "nettle make" make -j"$J" all-here
  step install.log "nettle install" make install-here
}

# GnuTLS: Debian's patches touch configure.ac, Makefile.am and m4, so regenerate the way its
# rules do. Needs no other library: it runs while GMP and Nettle build.
gnutls_autoreconf() {
  cd "$GNUTLS"
  rm -f $(grep -rl gettext-0.20 m4/ || true)
  GTKDOCIZE="echo gtkdocize disabled" step "$W/gnutls-autoreconf.log" "gnutls autoreconf" \
    autoreconf -fi
}

# Its developer warnings (on by default) include GCC's slow static analyser: off. Only gl/
# and lib/ are built: src/gl is the tools' own copy of gnulib.
gnutls() {
  mkdir -p "$W/build/gnutls" && cd "$W/build/gnutls"
  step configure.log "gnutls configure" "$GNUTLS/configure" --host=$HOST --prefix="$PREFIX" \
    --libdir="$PREFIX/lib" --enable-static --disable-shared --disable-dependency-tracking \
    --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn \
    --without-zlib --without-brotli --without-zstd --without-tpm --without-tpm2 \
    --disable-doc --disable-manpages --disable-tests --disable-tools --disable-cxx \
    --disable-guile --disable-nls --disable-libdane --disable-gtk-doc \
    --disable-maintainer-mode --disable-full-test-suite --disable-valgrind-tests \
    --enable-threads=windows --disable-gcc-warnings \
    CFLAGS=-O2 CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
    GMP_CFLAGS="-I$PREFIX/include" GMP_LIBS="-L$PREFIX/lib -lgmp"
  local lt
  lt=$(quick_libtool)
  step make-gl.log "gnutls make gl" make -j"$J" -C gl "$lt"
  step make.log "gnutls make lib" make -j"$J" -C lib "$lt"
  step install.log "gnutls install" make -C lib install
  # A static link: the header marks data symbols dllimport on _WIN32 unless told otherwise.
  sed -i 's/^#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)$/& \&\& !defined(GNUTLS_STATIC)/' \
    "$PREFIX/include/gnutls/gnutls.h"
  grep -q 'defined(_WIN32) && !defined(GNUTLS_STATIC)' "$PREFIX/include/gnutls/gnutls.h"
  sed -i 's/^Cflags: -I${includedir}$/& -DGNUTLS_STATIC/' "$PREFIX/lib/pkgconfig/gnutls.pc"
}

# ngtcp2's tarball builds with CMake only.
ngtcp2() {
  step "$W/build/ngtcp2.log" "ngtcp2 configure" cmake -G Ninja -S "$NGTCP2" -B "$W/build/ngtcp2" \
    -DCMAKE_TOOLCHAIN_FILE="$TC" -DQMH_WIN_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON -DGNUTLS_INCLUDE_DIR="$PREFIX/include" \
    -DGNUTLS_LIBRARY="$PREFIX/lib/libgnutls.a"
  step "$W/build/ngtcp2-build.log" "ngtcp2 build" ninja -C "$W/build/ngtcp2" -j"$J" install
  # The static libraries are *_static.a while the .pc files say -lngtcp2, and a static link
  # on Windows needs NGTCP2_STATICLIB.
  ln -sf libngtcp2_static.a "$PREFIX/lib/libngtcp2.a"
  ln -sf libngtcp2_crypto_gnutls_static.a "$PREFIX/lib/libngtcp2_crypto_gnutls.a"
  sed -i 's/^Cflags: -I${includedir}$/& -DNGTCP2_STATICLIB/' \
    "$PREFIX/lib/pkgconfig/libngtcp2.pc" "$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
  grep -q '^Requires.private' "$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc" ||
    echo 'Requires.private: gnutls' >>"$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
}

# libsodium's tarball has no configure.
sodium() {
  (cd "$SODIUM" && step "$W/sodium-autoreconf.log" "libsodium autoreconf" autoreconf -fi)
  mkdir -p "$W/build/sodium" && cd "$W/build/sodium"
  step configure.log "libsodium configure" "$SODIUM/configure" --host=$HOST --prefix="$PREFIX" \
    --libdir="$PREFIX/lib" --enable-static --disable-shared --disable-ssp \
    --disable-dependency-tracking CFLAGS=-O2
  local lt
  lt=$(quick_libtool)
  step make.log "libsodium make" make -j"$J" "$lt"
  step install.log "libsodium install" make install
  sed -i 's/^Cflags: -I${includedir}$/& -DSODIUM_STATIC/' "$PREFIX/lib/pkgconfig/libsodium.pc"
}

gtest() {
  step "$W/build/gtest.log" "googletest configure" cmake -G Ninja -S /usr/src/googletest \
    -B "$W/build/gtest" -DCMAKE_TOOLCHAIN_FILE="$TC" -DQMH_WIN_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF
  step "$W/build/gtest-build.log" "googletest build" ninja -C "$W/build/gtest" -j"$J" install
}

# The lines of builds run in the background; a failure of one stops the others.
pids=()
stop_all() { kill "${pids[@]}" 2>/dev/null || true; }
trap stop_all EXIT
start=$SECONDS
(gnutls_autoreconf) & ar=$!
(gmp; nettle) & gmp_nettle=$!
(sodium) & sodium=$!
(gtest) & gtest=$!
pids=("$ar" "$gmp_nettle" "$sodium" "$gtest")
failed() { echo "win-deps: $1 failed; stopping the other builds" >&2; exit 1; }
wait "$gmp_nettle" || failed "gmp or nettle"
wait "$ar" || failed "gnutls autoreconf"
(gnutls; ngtcp2) & tls=$!
pids+=("$tls")
wait "$tls" || failed "gnutls or ngtcp2"
wait "$sodium" || failed libsodium
wait "$gtest" || failed googletest
trap - EXIT
log "done: $((SECONDS - start)) s"
