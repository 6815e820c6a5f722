#!/usr/bin/env bash
# Installs what is missing, then configures and builds VantuFS with its tests and benchmarks into
# build/, warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
# The tests and benchmarks are asked for by name: a build/ that scripts/install.sh configured
# without them gets them back.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTUFS_WERROR=ON \
  -DVANTUFS_BUILD_TESTS=ON -DVANTUFS_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build -j"$(nproc)"
