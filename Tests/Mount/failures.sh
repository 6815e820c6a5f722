#!/usr/bin/env bash
# Starting and stopping: usage errors, a resource without mount-config.json (reported on the
# terminal, no mount left), a helper killed while mounted (EIO within a second, no hang, a clean
# unmount), SIGTERM in the foreground, and mounting through mount(8) and an fstab line.
source "$(dirname "$0")/lib.sh"

# Usage errors exit 2 and say so.
status=0
"$VANTUFS" "$RESOURCE" 2>"$WORK/usage.txt" || status=$?
[[ $status == 2 ]] || fail "a missing mount point exited $status, expected 2"
grep -q "MOUNTPOINT" "$WORK/usage.txt" || fail "no usage message: $(cat "$WORK/usage.txt")"
status=0
"$VANTUFS" "$RESOURCE" "$MNT" -o no_such_option 2>/dev/null || status=$?
[[ $status == 2 ]] || fail "an unknown -o option exited $status, expected 2"
"$VANTUFS" --help | grep -q "attr_timeout" || fail "--help does not describe attr_timeout"
"$VANTUFS" --version | grep -q "^vantufs " || fail "--version does not name vantufs"

# expect_start_failure TEXT: in both modes vantufs exits 1, the terminal is told TEXT, and no
# mount is left behind.
expect_start_failure() {
  local mode status
  local -a flags
  for mode in daemon foreground; do
    flags=()
    [[ $mode == foreground ]] && flags=(-f)
    status=0
    timeout 30 "$VANTUFS" "$RESOURCE" "$MNT" "${flags[@]}" 2>"$WORK/start.txt" || status=$?
    [[ $status == 1 ]] || fail "$mode: exited $status, expected 1 with '$1'"
    grep -q "$1" "$WORK/start.txt" ||
      fail "$mode: the terminal was not told '$1': $(cat "$WORK/start.txt")"
    ! mountpoint -q "$MNT" || fail "$mode: a failed start left a mount behind"
  done
}

# No mount-config.json: the message names it.
expect_start_failure "vantufs: cannot load $RESOURCE: $RESOURCE/mount-config.json: No such file"
# A helper that cannot start: the terminal hears why, in the failure's own line (not a log line).
write_config "$WORK/no-such-helper.js"
expect_start_failure "^vantufs: cannot load $RESOURCE: helper closed stdout$"

write_config

# A helper that dies while mounted: the next operations fail with EIO within a second, nothing
# hangs, and the unmount is clean.
echo contents >"$DATA/file"
mkdir "$DATA/directory"
mount_volume
[[ $(cat "$MNT/file") == contents ]] || fail "cannot read through the mount"
helper=$(pgrep -P "$VANTUFS_PID" -x node) || fail "no helper process under vantufs"
kill -KILL "$helper"
for attempt in "cat $MNT/file" "ls $MNT/directory" "touch $MNT/new"; do
  start=$(now)
  expect_failure "Input/output error" timeout 5 $attempt
  seconds=$(elapsed "$start")
  awk -v s="$seconds" 'BEGIN { exit !(s < 1.0) }' || fail "'$attempt' took $seconds s to fail"
done
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "after the helper died, vantufs ended with $VANTUFS_STATUS"
! mountpoint -q "$MNT" || fail "the mount is still there"

# SIGTERM in the foreground unmounts and exits 0.
mount_volume
helper=$(pgrep -P "$VANTUFS_PID" -x node) || fail "no helper process under vantufs"
kill -TERM "$VANTUFS_PID"
wait_for_exit
[[ $VANTUFS_STATUS == 0 ]] || fail "SIGTERM: vantufs ended with $VANTUFS_STATUS"
! mountpoint -q "$MNT" || fail "SIGTERM left the mount behind"
! kill -0 "$helper" 2>/dev/null || fail "SIGTERM left the helper running"

# mount(8) runs vantufs through mount.fuse3 with the options a mount line carries (rw, dev,
# suid, and what the line adds), and so does an fstab line; vantufs goes to the background once
# mounted. mount(8) looks "fuse.vantufs" up in a fixed PATH that only an installed vantufs is on,
# so the test names the binary with mount.fuse3's "PROGRAM#SOURCE" form of the same call.
if [[ $(id -u) == 0 ]] && command -v mount.fuse3 >/dev/null; then
  daemon_exit() {  # waits (at most 10 s) for the daemon serving this test's resource to end
    local tries
    for ((tries = 0; tries < 200; tries++)); do
      pgrep -f -- "vantufs $RESOURCE" >/dev/null || return 0
      sleep 0.05
    done
    fail "the daemon did not end after umount"
  }
  mount -t fuse "$VANTUFS#$RESOURCE" "$MNT" -o nofail,_netdev,noatime,attr_timeout=2 ||
    fail "mount -t fuse failed"
  mountpoint -q "$MNT" || fail "mount returned before the file system was mounted"
  [[ $(cat "$MNT/file") == contents ]] || fail "cannot read through the mount made by mount(8)"
  findmnt -n -o FSTYPE "$MNT" | grep -qx fuse.vantufs || fail "the mount type is not fuse.vantufs"
  umount "$MNT"
  daemon_exit

  echo "$VANTUFS#$RESOURCE $MNT fuse defaults,nofail,_netdev,noauto,entry_timeout=0 0 0" \
    >"$WORK/fstab"
  mount -T "$WORK/fstab" "$MNT" || fail "mounting the fstab line failed"
  [[ $(cat "$MNT/file") == contents ]] || fail "cannot read through the fstab mount"
  umount "$MNT"
  daemon_exit
fi
echo PASS
