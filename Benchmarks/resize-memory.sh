#!/usr/bin/env bash
# Resize benchmark, run by hand (never part of the tests): mounts the reference helper over a
# directory holding one file of SIZE MiB, grows it by one byte and shrinks it by one MiB with
# truncate(1) on the mount, and prints for each the time taken and the daemon's peak resident
# memory (VmHWM, reset before each step through /proc/PID/clear_refs). Unmounts in a trap.
#
# usage: Benchmarks/resize-memory.sh [--vantufs PATH] [--size MIB]
#   --vantufs PATH  the vantufs binary (default: build/vantufs)
#   --size MIB      the file's size in MiB (default: 256)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
VANTUFS=$REPO/build/vantufs
SIZE=256
while (($# > 0)); do
  case $1 in
    --vantufs) VANTUFS=$2; shift 2 ;;
    --size) SIZE=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "resize-memory: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -x $VANTUFS ]] || { echo "resize-memory: no vantufs binary at $VANTUFS" >&2; exit 2; }
VANTUFS=$(realpath "$VANTUFS")

WORK=$(mktemp -d /tmp/vantufs-resize.XXXXXX)
MNT=$WORK/mnt
mkdir -p "$WORK/resource" "$WORK/data" "$MNT"
cat >"$WORK/resource/mount-config.json" <<JSON
{"driveId": "resize", "vantuHome": "$WORK", "repoRoot": "$WORK/data",
 "helperPath": "$REPO/helpers/directory-helper.js"}
JSON
PID=
cleanup() {
  if mountpoint -q "$MNT"; then fusermount3 -u "$MNT" || umount -l "$MNT" || true; fi
  [[ -n $PID ]] && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

head -c "${SIZE}M" /dev/urandom >"$WORK/data/big"
sync "$WORK/data/big"  # the helper's flush is an fsync: time only what the resize itself writes
"$VANTUFS" "$WORK/resource" "$MNT" -f 2>"$WORK/vantufs.log" &
PID=$!
for ((tries = 0; tries < 200; tries++)); do
  mountpoint -q "$MNT" && break
  sleep 0.05
done
mountpoint -q "$MNT" || { cat "$WORK/vantufs.log" >&2; exit 1; }

field() { awk -v key="$1:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }

# step LABEL TRUNCATE-SIZE: one truncate on the mount, timed, with the peak memory it caused.
step() {
  echo 5 >"/proc/$PID/clear_refs"  # VmHWM starts again from the current resident size
  local start seconds
  start=$(date +%s.%N)
  truncate -s "$2" "$MNT/big"
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  printf '%-34s %8s %10s %10s\n' "$1" "$seconds" "$(field VmRSS)" "$(field VmHWM)"
}

printf '%-34s %8s %10s %10s\n' "daemon, $SIZE MiB file" "seconds" "RSS MiB" "peak MiB"
printf '%-34s %8s %10s %10s\n' "mounted" "-" "$(field VmRSS)" "$(field VmHWM)"
step "grow by one byte" +1
step "shrink by one MiB" "$(((SIZE - 1) << 20))"
expected=$(((SIZE - 1) << 20))
[[ $(stat -c %s "$WORK/data/big") == "$expected" ]] || echo "resize-memory: wrong final size" >&2
