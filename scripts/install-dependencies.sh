#!/usr/bin/env bash
# Installs what building and testing VantuFS needs on Debian, only what is missing. Run as root.
# clang with its runtimes (libclang-rt-14-dev holds libFuzzer and the sanitizers) builds the fuzz
# targets; clang-format and prettier check the formatting (scripts/check-format.sh). prettier is
# the one npm package, a development tool pinned in package-lock.json and installed into
# node_modules/ by npm ci; the reference helper itself needs nothing but node. A one-node Ceph
# (mon, memstore OSD, radosgw) is the object store the object-store tests run against
# (scripts/object-store.sh); s3fs and rclone are what Benchmarks/compare-object-store.sh measures
# the object-store helper beside.
#
# With --program, only what building and running the vantufs command needs (scripts/install.sh,
# scripts/run-demo.sh): no test, benchmark or formatting tools, and no npm packages.
set -euo pipefail

if [[ ${1:-} == --program ]]; then
  packages=(cmake g++ make pkg-config libsimdjson-dev libfuse3-dev fuse3)
else
  packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsimdjson-dev
            libfuse3-dev fuse3 git tar diffutils findutils coreutils procps python3 rsync
            clang libclang-rt-14-dev clang-format
            ceph-mon ceph-osd radosgw ceph-common curl iproute2 s3fs rclone)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[[ ${1:-} == --program ]] && exit 0

# The npm packages: on a fresh checkout, and again whenever package-lock.json changed since the
# last install (which leaves node_modules/.package-lock.json newer than it).
cd "$(dirname "$0")/.."
if [[ ! node_modules/.package-lock.json -nt package-lock.json ]]; then
  echo "installing the npm packages of package-lock.json"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
fi
