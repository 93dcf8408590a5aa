#!/usr/bin/env bash
# Compiles the Windows side with the MinGW-w64 cross compiler, syntax only (nothing here can
# link or run it): every *_win32.cpp, the platform sources shared by both sides, and every
# other source with a _WIN32 branch, warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$CXX" >/dev/null; then
  echo "check-win32: $CXX not found (scripts/deps.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(
  {
    find base/src host/src link-proto/src -name '*_win32.cpp'
    find host/src/platform -name '*.cpp' ! -name '*_posix.cpp'
    grep -rl --include='*.cpp' '_WIN32' base/src host/src link-proto/src | grep -v '_posix\.cpp$' || true
  } | sort -u)

# Asio is header-only: an include directory holding it alone, so no other header of this
# machine leaks in.
asio=$(mktemp -d)
trap 'rm -rf "$asio"' EXIT
ln -s /usr/include/asio.hpp "$asio/asio.hpp"
ln -s /usr/include/asio "$asio/asio"

printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -I{} "$CXX" -std=c++23 -fsyntax-only -Wall -Wextra -Werror \
    -D_WIN32_WINNT=0x0A00 -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 -isystem "$asio" \
    -Ibase/src -Ihost/src -Ilink-proto/src {}
echo "win32 syntax check: ${#files[@]} files compiled cleanly"
