#!/usr/bin/env bash
# Installs the dependencies, builds the program and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
build/release/bin/qel-mobile-host "$@" || true
