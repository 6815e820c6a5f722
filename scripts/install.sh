#!/usr/bin/env bash
# Builds the vantufs command alone (no tests, no benchmarks) in build/ and installs it with
# `cmake --install build` into PREFIX (default /usr/local): PREFIX/bin/vantufs, the reference
# helper in PREFIX/share/vantufs/helpers/ (where `vantufs serve` finds it) and the man page in
# PREFIX/share/man/man1/. Installs the Debian packages it needs first. Run as root for the
# default prefix.
#   usage: scripts/install.sh [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-/usr/local}
[[ $prefix == /* ]] || prefix=$(pwd)/$prefix

scripts/install-dependencies.sh --program
command -v node >/dev/null || { echo "install.sh: vantufs needs node on the PATH" >&2; exit 1; }
# A build/ made before keeps its settings (scripts/build.sh's tests among them); a new one is
# made without the tests and benchmarks, whose libraries --program does not install.
if [[ -f build/CMakeCache.txt ]]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTUFS_BUILD_TESTS=OFF \
    -DVANTUFS_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build build -j"$(nproc)" --target vantufs
cmake --install build --prefix "$prefix" >/dev/null
echo "installed $prefix/bin/vantufs, its helpers in $prefix/share/vantufs/helpers/ and man vantufs"

if [[ $(command -v vantufs || true) != "$prefix/bin/vantufs" ]]; then
  echo "$prefix/bin is not first on your PATH for vantufs; add it with:"
  echo "  export PATH=\"$prefix/bin:\$PATH\""
fi
