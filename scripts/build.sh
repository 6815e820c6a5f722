#!/usr/bin/env bash
# Installs what is missing, then configures and builds VantuFS into build/, warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-dependencies.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTUFS_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
