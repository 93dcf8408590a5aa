#!/usr/bin/env bash
# run-table.sh PROBE MODE CASES EXPECTED: feeds the cases to the probe and compares its
# output with the expected lines, showing each differing case. PROBE_EMULATOR, when set,
# is the program that runs the probe (Wine for a Windows build).
set -u
probe=$1 mode=$2 cases=$3 expected=$4
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
${PROBE_EMULATOR:+"$PROBE_EMULATOR"} "$probe" "$mode" < "$cases" > "$actual"
rc=$?
if [ $rc -ne 0 ]; then echo "probe exited $rc"; exit 1; fi
if ! diff -u "$expected" "$actual"; then
  echo "case lines (1-based) differ; cases file: $cases"
  exit 1
fi
