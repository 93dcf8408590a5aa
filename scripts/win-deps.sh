#!/usr/bin/env bash
# Cross-builds the C libraries for x86_64-w64-mingw32 as static libraries from Debian's own
# source packages (the same versions the Linux build links), plus GoogleTest, into PREFIX.
# Usage: win-deps.sh PREFIX WORKDIR. scripts/build-win.sh calls it when its cache misses; a
# change to this file or to cmake/mingw-w64.cmake changes the cache key.
set -euo pipefail
PREFIX=${1:?usage: win-deps.sh PREFIX WORKDIR}
W=${2:?usage: win-deps.sh PREFIX WORKDIR}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST=x86_64-w64-mingw32
J=$(nproc)
TC=$ROOT/cmake/mingw-w64.cmake
export QMH_WIN_PREFIX=$PREFIX PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
mkdir -p "$W/src" "$W/build" "$PREFIX/lib/pkgconfig" "$PREFIX/asio-include"
log() { echo "[win-deps $(date +%T)] $*"; }
# Runs a step with its output in a log file; on failure shows the log's tail.
quiet() {
  local logf=$1; shift
  if ! "$@" >"$logf" 2>&1; then
    echo "win-deps: failed: $* (log $logf)" >&2
    tail -40 "$logf" >&2
    return 1
  fi
}

ln -sf /usr/include/asio.hpp "$PREFIX/asio-include/asio.hpp"
ln -sfn /usr/include/asio "$PREFIX/asio-include/asio"

cd "$W/src"
log "fetching source packages"
quiet "$W/source.log" apt-get source gmp nettle gnutls28 ngtcp2 libsodium
srcdir() { find "$W/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }
GMP=$(srcdir gmp) NETTLE=$(srcdir nettle) GNUTLS=$(srcdir gnutls28) NGTCP2=$(srcdir ngtcp2)
SODIUM=$(srcdir libsodium)

# GMP: Debian's patches edit configure.ac (the dfsg tarball has no doc/), so regenerate.
log "gmp"
(cd "$GMP" && quiet "$W/gmp-autoreconf.log" autoreconf -fi)
mkdir -p "$W/build/gmp" && cd "$W/build/gmp"
# Generic x86-64 code: --enable-fat would build every routine for a dozen processors, and the
# link's public-key work is too small for it to matter.
quiet configure.log "$GMP/configure" --host=$HOST --prefix="$PREFIX" --enable-static \
  --disable-shared CFLAGS=-O2
quiet make.log make -j"$J"
quiet install.log make install

log "nettle"
mkdir -p "$W/build/nettle" && cd "$W/build/nettle"
quiet configure.log "$NETTLE/configure" --host=$HOST --prefix="$PREFIX" --libdir="$PREFIX/lib" \
  --enable-static --disable-shared --disable-documentation --disable-openssl --enable-fat \
  CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
quiet make.log make -j"$J"
quiet install.log make install

# GnuTLS: Debian's patches touch Makefile.am and m4, so regenerate the way its rules do. Its
# developer warnings (on by default) include GCC's slow static analyser: off.
log "gnutls"
(cd "$GNUTLS" && rm -f $(grep -rl gettext-0.20 m4/ || true) &&
  GTKDOCIZE="echo gtkdocize disabled" quiet "$W/gnutls-autoreconf.log" autoreconf -fi)
mkdir -p "$W/build/gnutls" && cd "$W/build/gnutls"
quiet configure.log "$GNUTLS/configure" --host=$HOST --prefix="$PREFIX" --libdir="$PREFIX/lib" \
  --enable-static --disable-shared \
  --with-included-libtasn1 --with-included-unistring --without-p11-kit --without-idn \
  --without-zlib --without-brotli --without-zstd --without-tpm --without-tpm2 \
  --disable-doc --disable-manpages --disable-tests --disable-tools --disable-cxx --disable-guile \
  --disable-nls --disable-libdane --disable-gtk-doc --disable-maintainer-mode \
  --disable-full-test-suite --disable-valgrind-tests --enable-threads=windows \
  --disable-gcc-warnings \
  CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib" \
  GMP_CFLAGS="-I$PREFIX/include" GMP_LIBS="-L$PREFIX/lib -lgmp"
quiet make.log make -j"$J"
quiet install.log make install
# A static link: the header marks data symbols dllimport on _WIN32 unless told otherwise.
sed -i 's/^#if !defined(GNUTLS_INTERNAL_BUILD) && defined(_WIN32)$/& \&\& !defined(GNUTLS_STATIC)/' \
  "$PREFIX/include/gnutls/gnutls.h"
grep -q 'defined(_WIN32) && !defined(GNUTLS_STATIC)' "$PREFIX/include/gnutls/gnutls.h"
sed -i 's/^Cflags: -I${includedir}$/& -DGNUTLS_STATIC/' "$PREFIX/lib/pkgconfig/gnutls.pc"

# ngtcp2's tarball builds with CMake only.
log "ngtcp2"
quiet "$W/build/ngtcp2.log" cmake -G Ninja -S "$NGTCP2" -B "$W/build/ngtcp2" \
  -DCMAKE_TOOLCHAIN_FILE="$TC" -DQMH_WIN_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=ON -DGNUTLS_INCLUDE_DIR="$PREFIX/include" \
  -DGNUTLS_LIBRARY="$PREFIX/lib/libgnutls.a"
quiet "$W/build/ngtcp2-build.log" ninja -C "$W/build/ngtcp2" install
# The static libraries are *_static.a while the .pc files say -lngtcp2, and a static link
# on Windows needs NGTCP2_STATICLIB.
ln -sf libngtcp2_static.a "$PREFIX/lib/libngtcp2.a"
ln -sf libngtcp2_crypto_gnutls_static.a "$PREFIX/lib/libngtcp2_crypto_gnutls.a"
sed -i 's/^Cflags: -I${includedir}$/& -DNGTCP2_STATICLIB/' \
  "$PREFIX/lib/pkgconfig/libngtcp2.pc" "$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"
grep -q '^Requires.private' "$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc" ||
  echo 'Requires.private: gnutls' >>"$PREFIX/lib/pkgconfig/libngtcp2_crypto_gnutls.pc"

log "libsodium"
(cd "$SODIUM" && quiet "$W/sodium-autoreconf.log" autoreconf -fi)
mkdir -p "$W/build/sodium" && cd "$W/build/sodium"
quiet configure.log "$SODIUM/configure" --host=$HOST --prefix="$PREFIX" --libdir="$PREFIX/lib" \
  --enable-static --disable-shared --disable-ssp
quiet make.log make -j"$J"
quiet install.log make install
sed -i 's/^Cflags: -I${includedir}$/& -DSODIUM_STATIC/' "$PREFIX/lib/pkgconfig/libsodium.pc"

log "googletest"
quiet "$W/build/gtest.log" cmake -G Ninja -S /usr/src/googletest -B "$W/build/gtest" \
  -DCMAKE_TOOLCHAIN_FILE="$TC" -DQMH_WIN_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF
quiet "$W/build/gtest-build.log" ninja -C "$W/build/gtest" install
log "done"
