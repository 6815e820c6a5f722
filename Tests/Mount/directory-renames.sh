#!/usr/bin/env bash
# Directories filled, listed, renamed, listed and removed, round after round, while the kernel is
# made to forget cached inodes beside it: the nodes below a renamed directory may leave the node
# table in the middle of the rename, and the daemon must follow the rest without aborting.
# VANTUFS_RENAME_ROUNDS sets the number of rounds (default 150).
# It makes the kernel drop its caches of every mount, which would add lookups to the requests
# request-counts counts and reads to those kernel-caching counts: those never run beside it.
# test-tags: kernel-caches
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

rounds=${VANTUFS_RENAME_ROUNDS:-150}
dropper=
if [[ -w /proc/sys/vm/drop_caches ]]; then
  (while kill -0 "$VANTUFS_PID" 2>/dev/null; do echo 2 >/proc/sys/vm/drop_caches; sleep 0.01; done) &
  dropper=$!
fi
stop_dropper() { [[ -n $dropper ]] && kill "$dropper" 2>/dev/null; dropper=; }
trap 'stop_dropper; cleanup' EXIT

for ((n = 0; n < rounds; n++)); do
  mkdir -p "$MNT/dir$n/sub" || fail "mkdir in round $n"
  for ((f = 0; f < 40; f++)); do
    echo "file $f of round $n" >"$MNT/dir$n/sub/f$f" || fail "writing in round $n"
  done
  ls -lR "$MNT/dir$n" >/dev/null || fail "listing in round $n"
  mv "$MNT/dir$n" "$MNT/moved$n" || fail "mv in round $n"
  [[ $(cat "$MNT/moved$n/sub/f39") == "file 39 of round $n" ]] || fail "moved file in round $n"
  ls -lR "$MNT/moved$n" >/dev/null || fail "listing the moved directory in round $n"
  rm -r "$MNT/moved$n" || fail "rm -r in round $n"
done
stop_dropper

[[ -z $(ls -A "$MNT") ]] || fail "the mount is not empty after the rounds"
[[ -z $(ls -A "$DATA") ]] || fail "the served directory is not empty after the rounds"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with status $VANTUFS_STATUS"
echo "PASS: $rounds rounds of fill, rename and remove"
