#!/usr/bin/env bash
# The kernel's caches of file contents: an open keeps the page cache of a file that has not
# changed (so reading it again costs no helper request), and drops it once a change made behind
# the mount shows; with -o writeback_cache, small writes reach the helper gathered, and what
# programs see (bytes, appends, partial writes through a write-only descriptor, a set mtime) is
# what a plain directory shows; without it, every write(2) through a write-only descriptor is one
# request, and what it writes is read next through the page cache. Requests are counted by a
# proxy in front of the reference helper. The pages it counts on are held locked, so that another
# program dropping the kernel's caches does not touch them: it runs beside anything.
source "$(dirname "$0")/lib.sh"
export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_OP_LOG=$WORK/ops.log
: >"$VANTU_TEST_OP_LOG"
write_config "$HERE/counting-helper.js"

count() { grep -c "^$1\$" "$VANTU_TEST_OP_LOG" || true; }

head -c 200000 /dev/urandom >"$DATA/cached"
mount_volume -o attr_timeout=0.3,entry_timeout=0.3
# The second read comes while this test holds the file's pages mapped and locked: other work on
# the machine (drop_caches, memory pressure) cannot evict such pages, so a read request sent by it
# means that vantufs dropped the page cache at the open or the read.
cmp -s "$DATA/cached" "$MNT/cached" || fail "the first read differs"
reads=$(python3 - "$MNT/cached" "$DATA/cached" "$VANTU_TEST_OP_LOG" <<'PYTHON'
import ctypes, os, subprocess, sys
mounted, served, op_log = sys.argv[1:]
def reads():
    with open(op_log) as log:
        return sum(1 for line in log if line == "read\n")
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.mlock.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
size = os.path.getsize(mounted)
fd = os.open(mounted, os.O_RDONLY)
PROT_READ, MAP_SHARED = 1, 1
address = libc.mmap(None, size, PROT_READ, MAP_SHARED, fd, 0)
if address in (None, ctypes.c_void_p(-1).value):
    sys.exit("mmap failed: " + os.strerror(ctypes.get_errno()))
# Faults every page in (through the page cache, so any reads it costs are counted before).
if libc.mlock(address, size) != 0:
    sys.exit("mlock failed: " + os.strerror(ctypes.get_errno()))
before = reads()
if subprocess.run(["cmp", "-s", served, mounted]).returncode != 0:
    sys.exit("the second read differs")
print(reads() - before)
PYTHON
)
measure "reading an unchanged file again: $reads read requests"
((reads == 0)) || fail "reading an unchanged file again sent $reads reads"

# Same size, other bytes, another mtime: shown once the kernel has looked the name up again.
head -c 200000 /dev/urandom >"$DATA/cached"
touch -d '2021-02-03 04:05:06' "$DATA/cached"
eventually cmp -s "$DATA/cached" "$MNT/cached" ||
  fail "a file changed behind the mount still shows its old bytes"
# Through a write-only descriptor every write(2) is one request, even those that start or end
# inside a page (tar writes 10 KiB at a time), and what it writes is what a descriptor and a
# mapping that hold the file's pages read next, as is what it appends into the last one.
before=$(count write)
python3 - "$MNT/written" <<'PYTHON' || fail "writes through a write-only descriptor"
import mmap, os, sys
path = sys.argv[1]
fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
for i in range(4):
    os.write(fd, bytes([ord("a") + i]) * 10240)
os.close(fd)
expected = b"".join(bytes([ord("a") + i]) * 10240 for i in range(4))
reader = os.open(path, os.O_RDONLY)
mapped = mmap.mmap(reader, len(expected), prot=mmap.PROT_READ)
assert os.pread(reader, len(expected), 0) == expected and mapped[:] == expected
writer = os.open(path, os.O_WRONLY)
os.pwrite(writer, b"X" * 5000, 3000)
os.close(writer)
expected = expected[:3000] + b"X" * 5000 + expected[8000:]
assert os.pread(reader, len(expected), 0) == expected, "a reader kept old bytes"
assert mapped[:] == expected, "a mapping kept old bytes"
writer = os.open(path, os.O_WRONLY | os.O_APPEND)
os.write(writer, b"tail")
os.close(writer)
assert os.pread(reader, len(expected) + 10, 0) == expected + b"tail", "an append is not read"
mapped.close()
os.close(reader)
PYTHON
writes=$(($(count write) - before))
measure "4 writes of 10 KiB, one within a page and an append: $writes write requests"
((writes == 6)) || fail "6 write(2) calls reached the helper as $writes writes"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"

# The same work with the writeback cache on the mount and on a plain directory.
mount_volume -o writeback_cache
before=$(count write)
work() {
  local d=$1
  dd if="$DATA/cached" of="$d/small-writes" bs=512 count=200 status=none
  printf 'one\n' >>"$d/appended"
  printf 'two\n' >>"$d/appended"
  head -c 100000 /dev/zero | tr '\0' 'x' >"$d/patched"
  # Bytes 5-14 rewritten through a write-only descriptor: the kernel reads the rest of the page.
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY)
os.pwrite(fd, b"0123456789", 5)
os.close(fd)' "$d/patched"
  printf 'stamp' >"$d/stamped"
  touch -d '2020-01-02 03:04:05' "$d/stamped"
}
work "$MNT"
work "$PLAIN"
writes=$(($(count write) - before))
measure "dd of 200 blocks of 512 bytes and the rest, with writeback_cache: $writes write requests"
((writes <= 20)) || fail "200 small writes reached the helper as $writes writes"
for name in small-writes appended patched stamped; do
  cmp -s "$PLAIN/$name" "$MNT/$name" || fail "$name differs from the plain directory's"
  cmp -s "$PLAIN/$name" "$DATA/$name" || fail "$name in the served tree differs after close"
done
[[ $(stat -c %Y "$MNT/stamped") == $(stat -c %Y "$PLAIN/stamped") ]] ||
  fail "the mtime set after a cached write is not kept on the mount"
[[ $(stat -c %Y "$DATA/stamped") == $(stat -c %Y "$PLAIN/stamped") ]] ||
  fail "the mtime set after a cached write is not kept in the served tree"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
