#!/usr/bin/env bash
# Builds VantuFS with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (no
# benchmarks) and runs the unit, volume and mount tests on it under ctest. The mount tests then
# drive the sanitized vantufs. Sanitizer reports go to files, so that one from a process whose
# output no test shows (a mounted daemon, a leak found at its exit) fails the run too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-asan
# -O1 keeps the build about a third faster than -O2 and the stacks of reports whole. The mount
# tests run once, against the helper with its extensions: their second run against a base-protocol
# helper drives the same daemon code and belongs to the main build's tests. The object-store
# tests stay with the main build too: the daemon code they drive is the other mount tests' own,
# and their large files and long listings, several times slower under the sanitizers, would
# outlast their time limits on a small machine.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DVANTUFS_SANITIZE=ON -DVANTUFS_BUILD_BENCHMARKS=OFF -DVANTUFS_E2E_BASE_PROTOCOL=OFF \
  -DVANTUFS_OBJECT_STORE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

reports=$PWD/$build/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
asan=(log_path="$reports/asan" detect_leaks=1 detect_stack_use_after_return=1
      check_initialization_order=1 strict_init_order=1)
ubsan=(log_path="$reports/ubsan" print_stacktrace=1 halt_on_error=1)
status=0
ASAN_OPTIONS=$(IFS=:; echo "${asan[*]}") UBSAN_OPTIONS=$(IFS=:; echo "${ubsan[*]}") \
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)" || status=$?

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  for report in "${found[@]}"; do
    echo "--- sanitizer report $report:" >&2
    cat "$report" >&2
  done
  echo "sanitizers: ${#found[@]} report(s) in $reports" >&2
  status=1
fi
exit "$status"
