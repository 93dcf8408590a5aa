#!/usr/bin/env bash
# Compiles the Windows sources with the MinGW-w64 cross compiler (syntax only), builds with
# warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer, runs every CTest
# test, then builds the fuzz targets with clang and runs each for a short while, as many at
# once as there are cores. Each stage's time is printed.
# Environment: FUZZ_SECONDS (default 20) per fuzz target; QMH_SKIP_WIN32_CHECK=1 leaves out
# the syntax-only compile (CI sets it: it cross-builds the Windows program whole instead);
# QMH_TEST_STAGES, a comma-separated choice of build, tests and fuzz (default all three: CI
# runs the build first and the rest beside the Windows tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
CORES=$(nproc)
JOBS=$((CORES + 1))
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STAGES=${QMH_TEST_STAGES:-build,tests,fuzz}
want() { [[ ",$STAGES," == *",$1,"* ]]; }
# stage LABEL: prints the time since the last stage.
source scripts/stage_times.sh
stage() {
  stage_elapsed
  echo "[test] $1: $STAGE_TEXT"
}

if want build; then
  if [ "${QMH_SKIP_WIN32_CHECK:-}" = 1 ]; then
    echo "[test] win32 syntax check skipped (QMH_SKIP_WIN32_CHECK=1)"
  else
    bash scripts/check-win32.sh
    stage "win32 syntax check"
  fi
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQMH_SANITIZE=ON -DQMH_WERROR=ON
  cmake --build build/asan -j "$JOBS"
  stage "sanitizer build"
fi
if want tests; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/asan --output-on-failure -j "$CORES" --timeout 600
  stage "tests"
fi
want fuzz || exit 0

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMH_FUZZ=ON -DQMH_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build build/fuzz -j "$JOBS"
stage "fuzz build"

# Each target runs alone on a core, its output kept for the summary below.
shopt -s nullglob
targets=(build/fuzz/bin/fuzz_*)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$CORES" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  name=$(basename "$target")
  (
    corpus=$(mktemp -d)
    rc=0
    "$target" -max_total_time="$FUZZ_SECONDS" -max_len=4096 -rss_limit_mb=1024 \
      -print_final_stats=1 "$corpus" >"$results/$name.out" 2>&1 || rc=$?
    rm -rf "$corpus"
    echo "$rc" >"$results/$name.rc"
  ) &
  running=$((running + 1))
done
wait
failed=()
for target in "${targets[@]}"; do
  name=$(basename "$target")
  rc=$(cat "$results/$name.rc" 2>/dev/null || echo "no result")
  echo "== $name for ${FUZZ_SECONDS}s"
  if [ "$rc" = 0 ]; then
    tail -n 3 "$results/$name.out"
  else
    tail -n 40 "$results/$name.out"
    echo "== $name failed (exit $rc)"
    failed+=("$name")
  fi
done
stage "fuzzing (${#targets[@]} targets, $CORES at a time)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
echo "all tests passed"
