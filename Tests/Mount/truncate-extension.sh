#!/usr/bin/env bash
# A 1 GiB sparse file truncated up and down on the mount and on a plain directory, first with a
# helper that offers "truncate" (one request, in place), then with the same helper told to offer
# nothing (the base protocol's rewrite): the first and last MiB agree after each step, and the
# time and the daemon's peak memory of each are printed.
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"
write_config

readonly GiB=$((1 << 30)) MiB=$((1 << 20))

# part FILE OFFSET: one MiB of FILE from OFFSET.
part() { dd if="$1" bs=64K skip=$(($2 / 65536)) count=16 status=none; }

same_ends() {
  local size=$1
  [[ $(stat -c %s "$MNT/sparse") == "$size" ]] || fail "$label: the mount's file is not $size bytes"
  [[ $(stat -c %s "$DATA/sparse") == "$size" ]] || fail "$label: the served file is not $size bytes"
  cmp <(part "$PLAIN/sparse" 0) <(part "$MNT/sparse" 0) || fail "$label: the first MiB differs"
  local last=$(((size - MiB) / 65536 * 65536))
  cmp <(part "$PLAIN/sparse" "$last") <(part "$MNT/sparse" "$last") ||
    fail "$label: the last MiB differs"
}

peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$VANTUFS_PID/status"; }

# run LABEL: the steps on a fresh file, on the mount and on the plain directory alike.
run() {
  label=$1
  rm -f "$PLAIN/sparse" "$DATA/sparse"
  head -c $MiB /dev/urandom >"$WORK/head"
  cp "$WORK/head" "$PLAIN/sparse"
  cp "$WORK/head" "$DATA/sparse"
  for size in $GiB $((GiB - MiB / 2 - 3)) $((GiB + 5 * MiB)) $((MiB / 2)); do
    truncate -s "$size" "$PLAIN/sparse"
    local before peak started
    before=$(peak_kib)
    started=$(now)
    truncate -s "$size" "$MNT/sparse"
    measure "$label: truncate to $size bytes took $(elapsed "$started") s;" \
      "daemon VmHWM ${before} -> $(peak_kib) KiB"
    same_ends "$size"
    # A tail written after each step keeps the last MiB worth comparing.
    printf 'tail at %s' "$size" | dd of="$PLAIN/sparse" bs=1 seek=$((size - 20)) conv=notrunc status=none
    printf 'tail at %s' "$size" | dd of="$MNT/sparse" bs=1 seek=$((size - 20)) conv=notrunc status=none
    same_ends "$(stat -c %s "$PLAIN/sparse")"
  done
}

mount_volume
grep -q "helper offers extensions: truncate, space" "$LOG" || fail "the offered extensions were not logged"
run "truncate offered"
# Set in place, the served file keeps its holes: far less than the 1 GiB it spans is stored.
(($(du -k "$DATA/sparse" | cut -f1) < 64 * 1024)) || fail "the served file lost its holes"
unmount_volume

: >"$LOG"
VANTU_HELPER_EXTENSIONS=none mount_volume
grep -q "helper offers extensions" "$LOG" && fail "a helper offering none was logged as offering some"
run "base protocol"
