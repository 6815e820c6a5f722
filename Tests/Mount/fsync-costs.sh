#!/usr/bin/env bash
# What fsync and the writeback cache send to the helper, read from the trace: an fsync is one
# flush of the synced file alone, also through a read-only descriptor of a file whose writer has
# closed, and nothing else (no statfs, no flush of other open files); a directory's fsync sends
# nothing. With -o writeback_cache, appends send no time of the kernel's own after their data,
# while times that programs set (touch -m -d, cp -p, futimens on an open file) are kept as on a
# plain directory.
source "$(dirname "$0")/lib.sh"
TRACE=$WORK/trace
write_config

# ops_since LINE: the ops of the requests traced after line LINE, one a line.
ops_since() {
  tail -n +"$(($1 + 1))" "$TRACE" | sed -n 's/.*> \(\[[0-9]*\] \)\{0,1\}{"op":"\([a-z]*\)".*/\2/p'
}
mark() { wc -l <"$TRACE"; }

# The same for the checks in Python, which mark the trace between their own calls: `mark()`, and
# `ops_after(MARK)`, the ops traced since, releases left out. The kernel sends a release after
# close(2) has returned, so the release of a descriptor closed before a mark may be traced after
# it; releases are not what an fsync or a close is said to send.
cat >"$WORK/traced.py" <<PYTHON
import re
trace = "$TRACE"

def ops_after(mark):
    with open(trace) as f:
        lines = f.readlines()[mark:]
    ops = [m.group(1) for m in (re.search(r'> (?:\[\d+\] )?\{"op":"([a-z]+)"', l) for l in lines) if m]
    return [op for op in ops if op != "release"]

def mark():
    with open(trace) as f:
        return len(f.readlines())
PYTHON

mount_volume -o trace="$TRACE"
PYTHONPATH=$WORK python3 - "$MNT" <<'PYTHON' || fail "fsync sent other requests than one flush"
import os, sys
from traced import mark, ops_after
mount = sys.argv[1]

synced = os.open(os.path.join(mount, "synced"), os.O_CREAT | os.O_RDWR, 0o644)
other = os.open(os.path.join(mount, "other"), os.O_CREAT | os.O_WRONLY, 0o644)
os.write(synced, b"synced data\n")
os.write(other, b"other data\n")
before = mark()
os.fsync(synced)
os.fdatasync(synced)
assert ops_after(before) == ["flush", "flush"], ops_after(before)

# The writer closes without an fsync, which sends nothing; a reader's fsync still asks for the
# file's data.
before = mark()
os.close(other)
assert ops_after(before) == [], ops_after(before)
reader = os.open(os.path.join(mount, "other"), os.O_RDONLY)
before = mark()
os.fsync(reader)
assert ops_after(before) == ["flush"], ops_after(before)
os.close(reader)

directory = os.open(mount, os.O_RDONLY)
before = mark()
os.fsync(directory)
assert ops_after(before) == [], ops_after(before)
os.close(directory)
os.close(synced)
PYTHON
[[ $(cat "$DATA/synced") == "synced data" && $(cat "$DATA/other") == "other data" ]] ||
  fail "the synced files' data is not in the served tree"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"

# A helper that stores a file's data only when asked to flush it (a store uploading whole files)
# offers "flush-at-close": each close(2) of a descriptor that may have written then waits for one
# flush of its file and reports its failure; a read-only close still sends nothing.
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/fault-proxy.js"
VANTU_TEST_FAULTS="op=ping action=offer name=flush-at-close; path=/refused op=flush action=fail code=EIO" \
  mount_volume -o trace="$TRACE"
PYTHONPATH=$WORK python3 - "$MNT" <<'PYTHON' || fail "a close with flush-at-close"
import errno, os, sys
from traced import mark, ops_after
mount = sys.argv[1]

written = os.open(os.path.join(mount, "closed"), os.O_CREAT | os.O_WRONLY, 0o644)
os.write(written, b"closed data\n")
before = mark()
os.close(written)
assert ops_after(before) == ["flush"], ops_after(before)

reader = os.open(os.path.join(mount, "closed"), os.O_RDONLY)
assert os.read(reader, 100) == b"closed data\n"
before = mark()
os.close(reader)
assert ops_after(before) == [], ops_after(before)

refused = os.open(os.path.join(mount, "refused"), os.O_CREAT | os.O_WRONLY, 0o644)
os.write(refused, b"not stored\n")
try:
    os.close(refused)
    sys.exit("a close whose flush failed returned 0")
except OSError as error:
    assert error.errno == errno.EIO, error
PYTHON
[[ $(cat "$DATA/closed") == "closed data" ]] || fail "the closed file's data is not in the served tree"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
unset VANTU_TEST_REAL_HELPER
write_config

mount_volume -o writeback_cache,trace="$TRACE"
shown='%Y'
offers nanoseconds && shown='%y'
work() {
  local d=$1 i
  : >"$d/log"
  for ((i = 0; i < 50; i++)); do echo "line $i" >>"$d/log"; done
  echo source >"$WORK/source"
  touch -d '2001-02-03 04:05:06.123456789' "$WORK/source"
  cp -p "$WORK/source" "$d/copied"
  echo data >"$d/touched"
  touch -m -d '2002-02-03 04:05:06.987654321' "$d/touched"
  # A time set while the file is open for writing, before more is written: kept until that write
  # sets a newer one, as on a local disk. Its data still goes out before the time.
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_WRONLY, 0o644)
os.write(fd, b"first\n")
os.utime(fd, ns=(1_000_000_000_123_456_789, 1_000_000_000_123_456_789))
os.close(fd)' "$d/stamped-open"
}
before=$(mark)
work "$MNT"
work "$PLAIN"
measure "50 appends, cp -p, touch -m -d and a futimens with writeback_cache:" \
  "$(ops_since "$before" | sort | uniq -c | awk '{ printf "%s %s, ", $1, $2 }')"
# Requests carrying a modification time, whatever their op: cp -p, touch -m -d and the futimens,
# one each; none for the appends.
times=$(tail -n +"$((before + 1))" "$TRACE" | grep -c '> .*{"op":.*"mtime":' || true)
((times == 3)) || fail "the writeback cache sent $times times for 50 appends and 3 set times"
for name in log copied touched stamped-open; do
  cmp -s "$PLAIN/$name" "$MNT/$name" || fail "$name differs from the plain directory's"
  cmp -s "$PLAIN/$name" "$DATA/$name" || fail "$name in the served tree differs"
done
for name in copied touched stamped-open; do
  want=$(stat -c "$shown" "$PLAIN/$name")
  [[ $(stat -c "$shown" "$MNT/$name") == "$want" ]] ||
    fail "$name shows $(stat -c "$shown" "$MNT/$name") on the mount, $want on a plain directory"
  [[ $(stat -c "$shown" "$DATA/$name") == "$want" ]] ||
    fail "$name has $(stat -c "$shown" "$DATA/$name") in the served tree, $want wanted"
done
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
