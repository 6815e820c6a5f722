#!/usr/bin/env bash
# Listing memory benchmark, run by hand (never part of the tests): mounts a helper serving one
# directory of N files (listing-memory/large-listing-helper.js), lists it twice with one
# opendir/readdir/closedir each, and prints the daemon's resident memory before, at its peak, and
# after each listing has been closed; then holds a stream open after its first read and prints
# what the open stream holds per entry (its snapshot), beyond the 8-byte names. Unmounts in a
# trap.
#
# usage: Benchmarks/listing-memory.sh [--vantufs PATH] [--entries N]
#   --vantufs PATH  the vantufs binary (default: build/vantufs)
#   --entries N     files in the listed directory (default: 1000000)
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
VANTUFS=$REPO/build/vantufs
ENTRIES=1000000
while (($# > 0)); do
  case $1 in
    --vantufs) VANTUFS=$2; shift 2 ;;
    --entries) ENTRIES=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "listing-memory: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -x $VANTUFS ]] || { echo "listing-memory: no vantufs binary at $VANTUFS" >&2; exit 2; }
VANTUFS=$(realpath "$VANTUFS")
HELPER=$REPO/Benchmarks/listing-memory/large-listing-helper.js

WORK=$(mktemp -d /tmp/vantufs-listing.XXXXXX)
MNT=$WORK/mnt
mkdir -p "$WORK/resource" "$MNT"
cat >"$WORK/resource/mount-config.json" <<JSON
{"driveId": "listing", "vantuHome": "$WORK", "repoRoot": "$WORK", "helperPath": "$HELPER"}
JSON
PID=
cleanup() {
  if mountpoint -q "$MNT"; then fusermount3 -u "$MNT" || umount -l "$MNT" || true; fi
  [[ -n $PID ]] && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

VANTU_LISTING_SIZE=$ENTRIES "$VANTUFS" "$WORK/resource" "$MNT" -f 2>"$WORK/vantufs.log" &
PID=$!
for ((tries = 0; tries < 200; tries++)); do
  mountpoint -q "$MNT" && break
  sleep 0.05
done
mountpoint -q "$MNT" || { cat "$WORK/vantufs.log" >&2; exit 1; }

field() { awk -v key="$1:" '$1 == key { printf "%.1f", $2 / 1024 }' "/proc/$PID/status"; }
list() {
  python3 -c 'import os, sys; print(len(os.listdir(sys.argv[1])))' "$MNT/big"
}

printf '%-28s %10s %10s\n' "daemon, $ENTRIES entries" "RSS MiB" "peak MiB"
printf '%-28s %10s %10s\n' "mounted" "$(field VmRSS)" "$(field VmHWM)"
for round in first second; do
  start=$(date +%s.%N)
  listed=$(list)
  seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  [[ $listed == "$ENTRIES" ]] || echo "listing-memory: listed $listed entries" >&2
  sleep 0.5  # releasedir is answered after close(2) returns
  printf '%-28s %10s %10s\n' "after $round listing (${seconds} s)" "$(field VmRSS)" \
    "$(field VmHWM)"
done

# A stream held open after its first read keeps its snapshot until the program closes it.
kilobytes() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$PID/status"; }
before=$(kilobytes)
python3 -c '
import os, sys, time
stream = os.scandir(sys.argv[1])
next(stream)
open(sys.argv[2], "w").close()
while os.path.exists(sys.argv[2]):
    time.sleep(0.05)
stream.close()' "$MNT/big" "$WORK/holding" &
HOLDER=$!
for ((tries = 0; tries < 600; tries++)); do
  [[ -e $WORK/holding ]] && break
  sleep 0.05
done
sleep 0.5
held=$(kilobytes)
rm -f "$WORK/holding"
wait "$HOLDER"
sleep 0.5  # releasedir is answered after close(2) returns
closed=$(kilobytes)
mebibytes() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '%-28s %10s\n' "before opening a stream" "$(mebibytes "$before")"
printf '%-28s %10s\n' "stream open after one read" "$(mebibytes "$held")"
printf '%-28s %10s\n' "after its close" "$(mebibytes "$closed")"
# Against the lower of the two: memory freed earlier and not yet handed back makes either one high.
echo "an open stream holds $(awk -v h="$held" -v b="$before" -v c="$closed" -v n="$ENTRIES" \
  'BEGIN { low = b < c ? b : c; printf "%.0f", (h - low) * 1024 / n - 8 }')" \
  "bytes per entry beyond its 8-byte name"
