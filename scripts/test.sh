#!/usr/bin/env bash
# Runs every test: the reference helper's own tests (Node's test runner), then the C++ unit,
# volume and end-to-end mount tests (ctest, whose summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
node --test helpers/test/
ctest --test-dir build --output-on-failure -j"$(nproc)"
