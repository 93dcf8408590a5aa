#!/usr/bin/env bash
# Compiles the Windows sources with the MinGW-w64 cross compiler (syntax only), builds with
# warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer, runs every CTest
# test, then builds the fuzz targets with clang and runs each for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

bash scripts/check-win32.sh

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQMH_SANITIZE=ON -DQMH_WERROR=ON
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 600

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMH_FUZZ=ON -DQMH_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build build/fuzz -j "$JOBS"
shopt -s nullglob
for target in build/fuzz/bin/fuzz_*; do
  echo "== $(basename "$target") for ${FUZZ_SECONDS}s"
  corpus=$(mktemp -d)
  "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=1024 \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
echo "all tests passed"
