#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a bounded time, as
# many at once as there are cores. Seeds come from Tests/Fuzz/corpus/<target>/, which a run only
# reads; what it learns goes to build-fuzz/corpus/<target>/, and an input that breaks a target
# is kept as build-fuzz/artifacts/<target>-crash-... Exits non-zero when any target finds a fault.
#   scripts/fuzz.sh [SECONDS [TARGET...]]   (default: 20 seconds each, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
((${#targets[@]})) || targets=(response mount_config base64 date line_reader concurrent_exchange)
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTUFS_FUZZ=ON -DVANTUFS_BUILD_TESTS=OFF -DVANTUFS_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target vantufs_fuzzers -j"$(nproc)"
mkdir -p "$build/artifacts" "$build/logs"

run() {
  local target=$1
  local options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$build/artifacts/$target-")
  case $target in
    response | mount_config) options+=(-dict=Tests/Fuzz/json.dict) ;;
  esac
  mkdir -p "$build/corpus/$target"
  local status=0
  "$build/Tests/Fuzz/fuzz_$target" "${options[@]}" "$build/corpus/$target" \
    "Tests/Fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$target.status"
}

for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= $(nproc))); do wait -n || true; done
  run "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  log=$build/logs/$target.log
  runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  if [[ $(cat "$build/logs/$target.status") == 0 ]]; then
    echo "fuzz_$target: ${runs:-0} runs in $seconds s, no fault"
  else
    failed=1
    echo "fuzz_$target: FAULT after ${runs:-?} runs; the log ($log) ends:" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$failed"
