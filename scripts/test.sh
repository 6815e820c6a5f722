#!/usr/bin/env bash
# Runs every test: the reference helper's own tests (Node's test runner); the formatting check
# (scripts/check-format.sh); the C++ unit, volume and end-to-end mount tests once more on a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh); each fuzz target for
# a short time where clang is there (scripts/fuzz.sh); and last the C++ tests of the main build
# (warnings as errors), whose ctest summary closes the output. A failure in any part makes the
# script fail, after the main tests have still run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
node --test helpers/test/

failed=()
scripts/check-format.sh || failed+=(formatting)
scripts/sanitize.sh || failed+=(sanitizers)
if command -v clang++ >/dev/null 2>&1; then
  scripts/fuzz.sh 20 || failed+=(fuzzing)
else
  echo "fuzzing skipped: no clang++"
fi

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
if ((${#failed[@]})); then
  echo "failed besides the main tests: ${failed[*]}" >&2
  exit 1
fi
exit "$status"
