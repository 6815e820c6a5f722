# Mounting a resource directory with vantufs, shared by the mount tests (Tests/Mount/lib.sh) and
# the benchmarks (Benchmarks/mount-bench.sh, Benchmarks/compare.sh); sourced, never run.
#
# The caller defines fail MESSAGE, which reports and exits, and sets what the functions use:
#   VANTUFS        the vantufs binary
#   RESOURCE       the resource directory, which holds nothing but mount-config.json
#   WORK, DATA     the configuration's vantuHome and repoRoot (the directory the helper serves)
#   HELPER         the helper write_config names when given none
#   MOUNT_DRIVE_ID the configuration's driveId
#   MNT, LOG       where mount_volume mounts, and the file its standard error is appended to

# write_config [HELPER_PATH]: the resource directory's mount-config.json, naming HELPER_PATH
# (default: HELPER).
write_config() {
  node -e '
    const [file, driveId, vantuHome, repoRoot, helperPath] = process.argv.slice(1);
    require("fs").writeFileSync(file, JSON.stringify({ driveId, vantuHome, repoRoot, helperPath }) + "\n");
  ' "$RESOURCE/mount-config.json" "$MOUNT_DRIVE_ID" "$WORK" "$DATA" "${1:-$HELPER}"
}

# wait_for_mount [MOUNTPOINT PID NAME]: polls until MOUNTPOINT is mounted, for at most 10 s,
# failing at once if the process PID, the file system NAME, exited first. The default is
# mount_volume's: MNT, VANTUFS_PID, vantufs.
wait_for_mount() {
  local mnt=${1:-$MNT} pid=${2:-$VANTUFS_PID} name=${3:-vantufs} tries
  for ((tries = 0; tries < 200; tries++)); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$name exited before mounting"
    sleep 0.05
  done
  fail "no mount at $mnt after 10 s"
}

# mount_volume [VANTUFS OPTIONS...]: runs vantufs on RESOURCE at MNT in the foreground, in the
# background of this shell (so that its exit status can be checked after the unmount), sets
# VANTUFS_PID and waits for the mount.
mount_volume() {
  "$VANTUFS" "$RESOURCE" "$MNT" -f "$@" 2>>"$LOG" &
  VANTUFS_PID=$!
  wait_for_mount
}
