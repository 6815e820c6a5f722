#!/usr/bin/env bash
# test-tags: object-store
# Two mounts of one bucket, each with a vantufs and a helper of its own (two state directories,
# as two machines would have): each sees the files the other closed, its renames and removals,
# within the entry and attribute timeouts; a reader never sees a mix of two versions.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket two)
mount_bucket "$BUCKET"

# The second mount: its own resource, state directory and mount point.
MNT2=$WORK/mnt2
mkdir -p "$MNT2"
object_home "$WORK/home2"
object_resource "$WORK/resource2" "$WORK/home2" "$BUCKET"
"$VANTUFS" "$WORK/resource2" "$MNT2" -f 2>>"$WORK/vantufs2.log" &
SECOND_PID=$!
wait_for_mount "$MNT2" "$SECOND_PID" "the second vantufs"
stop_second() {
  if mountpoint -q "$MNT2"; then fusermount3 -u "$MNT2" 2>/dev/null || umount -l "$MNT2"; fi
  wait "$SECOND_PID" 2>/dev/null || true
}
trap 'stop_second; cleanup' EXIT

# shows FILE TEXT: FILE reads TEXT within the timeouts (1 s each, and the helper's 1 s).
shows() { [[ -f $1 && $(cat "$1" 2>/dev/null) == "$2" ]]; }
gone() { [[ ! -e $1 ]]; }
within() { local tries; for ((tries = 0; tries < 100; tries++)); do "$@" && return 0; sleep 0.05; done; return 1; }

echo "from one" >"$MNT/a.txt"
within shows "$MNT2/a.txt" "from one" || fail "the second mount does not see a file the first closed"
mkdir "$MNT2/dir" && echo "from two" >"$MNT2/dir/b.txt"
within shows "$MNT/dir/b.txt" "from two" || fail "the first mount does not see a file the second closed"
# A new version replaces the old one for the other mount (close-to-open).
echo "version two" >"$MNT/a.txt"
within shows "$MNT2/a.txt" "version two" || fail "the second mount keeps the old version"
# Renames and removals show on the other side.
mv "$MNT2/dir" "$MNT2/moved"
within shows "$MNT/moved/b.txt" "from two" || fail "a directory renamed on the second mount"
within gone "$MNT/dir" || fail "the renamed directory's old name stays on the first mount"
rm "$MNT/a.txt"
within gone "$MNT2/a.txt" || fail "a file removed on the first mount stays on the second"
# Listings agree.
within diff <(ls -lR "$MNT" | grep -v '^total') <(ls -lR "$MNT2" | grep -v '^total') >/dev/null ||
  fail "the two mounts list differently"

# A file rewritten on one mount while the other reads it: each read gets one version whole
# (the reader's open version, or a clear error), never a mix. The reader reads with O_DIRECT: the
# kernel's page cache, kept across opens while the attributes it holds are unchanged, is not what
# is tested here.
head -c $((24 << 20)) /dev/zero | tr '\0' 'a' >"$WORK/va"
head -c $((24 << 20)) /dev/zero | tr '\0' 'b' >"$WORK/vb"
cp "$WORK/va" "$MNT/flip"
within cmp -s "$WORK/va" "$MNT2/flip" || fail "the second mount does not see the first version"
for round in 1 2 3; do
  cp "$WORK/vb" "$MNT/flip" &
  writer=$!
  if dd if="$MNT2/flip" of="$WORK/read" bs=1M iflag=direct status=none 2>/dev/null; then
    cmp -s "$WORK/read" "$WORK/va" || cmp -s "$WORK/read" "$WORK/vb" ||
      fail "a reader saw a mix of two versions (round $round)"
  fi
  wait "$writer"
  cp "$WORK/va" "$MNT/flip"
done

# One file written on both mounts at once: the second upload would overwrite the first client's
# version unseen, so it fails (ESTALE at fsync, and again at the close), the first version stays,
# and the bytes the failed upload held are kept in the spool and logged.
python3 - "$MNT" "$MNT2" <<'EOF' || fail "two writers of one file"
import errno, os, sys, time
one, two = sys.argv[1:]
with open(f"{one}/both", "w") as f:
    f.write("base\n")
time.sleep(2.2)
fd = os.open(f"{two}/both", os.O_WRONLY | os.O_APPEND)
os.write(fd, b"from two\n")
with open(f"{one}/both", "w") as f:
    f.write("from one\n")
time.sleep(0.5)
try:
    os.fsync(fd)
    sys.exit("fsync stored over the other client's version")
except OSError as error:
    if error.errno != errno.ESTALE:
        sys.exit(f"fsync failed with {error}, not ESTALE")
try:
    os.close(fd)
    sys.exit("the close of changes that cannot be stored returned 0")
except OSError as error:
    if error.errno != errno.ESTALE:
        sys.exit(f"close failed with {error}, not ESTALE")
EOF
within shows "$MNT2/both" "from one" || fail "the first client's version was not kept"
within grep -q 'could not be uploaded.*kept in' "$WORK/vantufs2.log" || fail "the kept changes were not logged"

# One name made exclusively on both mounts: the first mount's recent listing of the directory
# lacks it, so its create is refused at the open or, at the latest, at its upload (EEXIST at
# fsync and at the close); the second mount's file stays whole either way. The second mount's
# close returned only once its file was stored, so the first cannot win.
python3 - "$MNT" "$MNT2" <<'EOF' || fail "two exclusive creates of one name"
import errno, os, sys, time
one, two = sys.argv[1:]
os.mkdir(f"{one}/race")
for _ in range(100):
    if os.path.isdir(f"{two}/race"):
        break
    time.sleep(0.05)
os.listdir(f"{one}/race")
fd = os.open(f"{two}/race/x", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
os.write(fd, b"from two\n")
os.close(fd)
try:
    fd = os.open(f"{one}/race/x", os.O_WRONLY | os.O_CREAT | os.O_EXCL)
except FileExistsError:
    sys.exit(0)
os.write(fd, b"from one\n")
try:
    os.fsync(fd)
    sys.exit("an exclusive create stored over the other client's file")
except OSError as error:
    if error.errno != errno.EEXIST:
        sys.exit(f"fsync failed with {error}, not EEXIST")
try:
    os.close(fd)
    sys.exit("the close of a file that cannot be made returned 0")
except FileExistsError:
    pass
EOF
within shows "$MNT/race/x" "from two" || fail "the file the second mount made was not kept"

stop_second
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "PASS"
