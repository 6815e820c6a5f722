#!/usr/bin/env bash
# test-tags: object-store
# Large files on a mount of a bucket: 1 GiB written (a multipart upload, parts in parallel and
# sent while the file is written) and read back with cmp after a remount (ranged reads read
# ahead, nothing from the spool); a file rewritten behind its sent parts; a file
# opened for reading and writing at once is served from its spool; and a helper killed during
# the upload of a new version leaves the previous object whole.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket large)
mount_bucket "$BUCKET"

# 1 GiB of bytes that differ everywhere: a 16 MiB random block, each copy marked with its index.
head -c $((16 << 20)) /dev/urandom >"$WORK/block"
for ((i = 0; i < 64; i++)); do
  printf '%08d' "$i" | dd of="$WORK/block" bs=1 seek=0 conv=notrunc status=none
  cat "$WORK/block"
done >"$WORK/big"
size=$(stat -c %s "$WORK/big")
((size == 1 << 30)) || fail "the source is $size bytes"

start=$(now)
cp "$WORK/big" "$MNT/big"
seconds=$(elapsed "$start")
measure "1 GiB written: $seconds s ($(megabytesPerSecond $size "$seconds") MB/s)"
[[ $(stat -c %s "$MNT/big") == "$size" ]] || fail "the written file's size is $(stat -c %s "$MNT/big")"
unmount_volume
mount_bucket "$BUCKET"
start=$(now)
cmp "$WORK/big" "$MNT/big" || fail "the 1 GiB file read back differs"
seconds=$(elapsed "$start")
measure "1 GiB read cold: $seconds s ($(megabytesPerSecond $size "$seconds") MB/s)"
# A read in the middle, not in order, gets just its bytes.
cmp <(dd if="$WORK/big" bs=4096 skip=100000 count=3 status=none) \
  <(dd if="$MNT/big" bs=4096 skip=100000 count=3 status=none) || fail "a read in the middle differs"

# The answers' pipe stays blocking after the store requests above: a non-blocking one refuses
# answers whenever it is full, and each refusal cost the helper a pause.
flags=$(awk '/^flags:/ {print $2}' "/proc/$(helper_pid)/fdinfo/1")
((!(8#$flags & 8#4000))) || fail "the helper's standard output is non-blocking (flags $flags)"

# Written in order, a file's parts go while it is written; bytes changed behind them, and the
# mode and time set before the close, still make one whole object of the last bytes.
python3 - "$MNT/rewritten" "$WORK/rewritten" <<'EOF' || fail "a file rewritten behind its sent parts"
import os, sys
block = os.urandom(1 << 20)
for name in sys.argv[1:]:
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    for i in range(40):
        os.write(fd, block[i:] + block[:i])
    os.pwrite(fd, b"changed after its part was sent", 1000)
    os.fchmod(fd, 0o640)
    os.utime(fd, ns=(1_500_000_000_123_456_789, 1_500_000_000_123_456_789))
    os.close(fd)
EOF
unmount_volume
mount_bucket "$BUCKET"
cmp "$WORK/rewritten" "$MNT/rewritten" || fail "the file rewritten behind its parts differs"
[[ $(stat -c '%a %.9Y' "$MNT/rewritten") == "640 1500000000.123456789" ]] ||
  fail "the rewritten file's mode and time: $(stat -c '%a %.9Y' "$MNT/rewritten")"

# Read and write through one descriptor: what was written reads back before any upload.
python3 - "$MNT/both" <<'EOF' || fail "a file opened for reading and writing"
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
os.pwrite(fd, b"hello world", 0)
os.pwrite(fd, b"W", 6)
assert os.pread(fd, 100, 0) == b"hello World", os.pread(fd, 100, 0)
os.close(fd)
EOF
[[ $(cat "$MNT/both") == "hello World" ]] || fail "the read-write file reads '$(cat "$MNT/both")'"

# A helper killed during an upload: the object keeps its previous version, whole.
head -c $((40 << 20)) /dev/urandom >"$WORK/v1"
cp "$WORK/v1" "$MNT/kept"
head -c $((300 << 20)) /dev/urandom >"$WORK/v2"
helper=$(helper_pid)
cp "$WORK/v2" "$MNT/kept" 2>/dev/null &
copier=$!
# Once a third of the new bytes are in the spool, its first parts are being sent while cp still
# writes: kill the helper then.
spooled() { find "$WORK/home/spool" -type f -size +$(((100 << 20) / 1024))k | grep -q .; }
eventually spooled || fail "the new version never reached the spool"
kill -KILL "$helper"
wait "$copier" || true
unmount_volume
mount_bucket "$BUCKET"
cmp "$WORK/v1" "$MNT/kept" || fail "after a killed upload the file is not its previous version"
# The bytes that were not uploaded are kept in the spool, and the next helper says so.
grep -q 'spool files of an earlier run are kept' "$LOG" || fail "the kept spool was not reported"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "PASS"
