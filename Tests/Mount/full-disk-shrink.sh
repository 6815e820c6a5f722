#!/usr/bin/env bash
# Shrinking a file on a full disk while another program takes every freed block, as a mount
# served from a small file system of its own: the file keeps all its bytes when the shrink
# fails, nothing is left under a hidden name, and once there is room the shrink gives what a plain
# directory gives. A helper that offers "truncate" shrinks in place, which always succeeds.
source "$(dirname "$0")/lib.sh"
command -v mount >/dev/null && mount -t tmpfs -o size=12m vantufs-e2e "$DATA" 2>/dev/null || {
  echo "SKIP: cannot mount a small file system to fill"
  exit 77
}
FILLER_PID=
stop_filler() {
  if [[ -n $FILLER_PID ]]; then
    kill "$FILLER_PID" 2>/dev/null || true
    wait "$FILLER_PID" 2>/dev/null || true
  fi
  FILLER_PID=
}
trap 'stop_filler; unmount_volume || true; umount "$DATA" 2>/dev/null || umount -l "$DATA"; cleanup' EXIT
write_config
head -c 5M /dev/urandom >"$WORK/seed"
cp "$WORK/seed" "$DATA/f"
cp "$WORK/seed" "$PLAIN/f"
mount_volume

# Another program writes whenever there is a free block, and the disk is full before the shrink.
python3 - "$DATA/filler" <<'PYTHON' &
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
block = bytes(4096)
while True:
    try:
        os.write(fd, block)
    except OSError:
        pass
PYTHON
FILLER_PID=$!
eventually bash -c '(( $(stat -f -c %a "$1") == 0 ))' _ "$DATA" || fail "the disk never filled"
if truncate -s 4M "$MNT/f" 2>"$WORK/truncate.err"; then
  offers truncate || fail "a shrink on a full disk succeeded without room for the kept bytes"
  stop_filler
  truncate -s 4M "$PLAIN/f"
else
  ! offers truncate || fail "the in-place shrink failed: $(cat "$WORK/truncate.err")"
  grep -q "No space left on device" "$WORK/truncate.err" ||
    fail "the shrink failed otherwise: $(cat "$WORK/truncate.err")"
  stop_filler
  cmp "$WORK/seed" "$DATA/f" ||
    fail "the failed shrink left the served file at $(stat -c %s "$DATA/f") bytes"
  no_hidden_names "$DATA" || fail "the failed shrink left $(find "$DATA" -name '.vantufs-*')"
  rm "$DATA/filler"
  truncate -s 4M "$PLAIN/f"
  truncate -s 4M "$MNT/f" || fail "the shrink failed with room for it"
fi
rm -f "$DATA/filler"
cmp "$PLAIN/f" "$MNT/f" || fail "the shrunk file differs on the mount"
cmp "$PLAIN/f" "$DATA/f" || fail "the shrunk file differs in the served tree"
no_hidden_names "$DATA" || fail "the shrink left $(find "$DATA" -name '.vantufs-*')"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
