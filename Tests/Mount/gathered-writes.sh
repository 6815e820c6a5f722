#!/usr/bin/env bash
# With -o gather_writes, a write-only descriptor's contiguous writes, where the helper takes file
# data as raw bytes: answered at once and sent as one write request (at most 1 MiB), before any
# other request, so that a stat, a reader and another file's writes see them in order; a failed
# send is reported by the descriptor's close(2) or fsync. A base-protocol helper gets every write(2) as it came, and
# its failure from that write(2).
source "$(dirname "$0")/lib.sh"
TRACE=$WORK/trace
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/fault-proxy.js"
GATHERS=0
offers binary-data && GATHERS=1

VANTU_TEST_FAULTS="path=/full op=write action=fail code=ENOSPC;
  path=/synced-full op=write action=fail code=ENOSPC" mount_volume -o gather_writes -o trace="$TRACE"
GATHERS=$GATHERS TRACE=$TRACE python3 - "$MNT" "$DATA" <<'PYTHON' || fail "gathered writes"
import errno, os, re, sys
mount, data = sys.argv[1:]
gathers = os.environ["GATHERS"] == "1"

def mark():
    with open(os.environ["TRACE"]) as f:
        return len(f.readlines())

# The data lengths of the write requests traced since MARK (raw bytes, or base64 shown by size).
def writes_after(mark):
    with open(os.environ["TRACE"]) as f:
        lines = f.readlines()[mark:]
    found = (re.search(r'> .*"op":"write".*"(?:dataLength":|dataBase64":"<)(\d+)', l) for l in lines)
    return [int(m.group(1)) for m in found if m]

record = lambda i: bytes([ord("a") + i % 26]) * 10240

# tar's records: one request, and what a stat, a reader and the served tree see before the close
# is every byte written.
before = mark()
fd = os.open(os.path.join(mount, "records"), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
for i in range(3):
    assert os.write(fd, record(i)) == 10240
expected = b"".join(record(i) for i in range(3))
assert os.stat(os.path.join(mount, "records")).st_size == len(expected)
with open(os.path.join(mount, "records"), "rb") as reader:
    assert reader.read() == expected, "a reader missed bytes written before it opened"
with open(os.path.join(data, "records"), "rb") as served:
    assert served.read() == expected
os.write(fd, b"end")
os.close(fd)
expected += b"end"
assert writes_after(before) == ([30720, 3] if gathers else [10240] * 3 + [3]), writes_after(before)
with open(os.path.join(data, "records"), "rb") as served:
    assert served.read() == expected

# Two files written in turn, a seek back, and an append after gathered writes: each lands where
# a plain directory puts it.
one = os.open(os.path.join(mount, "one"), os.O_CREAT | os.O_WRONLY, 0o644)
two = os.open(os.path.join(mount, "two"), os.O_CREAT | os.O_WRONLY, 0o644)
for i in range(4):
    os.write(one, record(i))
    os.write(two, record(i + 10))
os.pwrite(one, b"X" * 100, 5000)
os.close(two)
appender = os.open(os.path.join(mount, "one"), os.O_WRONLY | os.O_APPEND)
os.write(appender, b"tail")
os.close(appender)
os.write(one, b"after")
os.close(one)
first = bytearray(b"".join(record(i) for i in range(4)) + b"tail")
first[5000:5100] = b"X" * 100
first[40960:40965] = b"after"
with open(os.path.join(data, "one"), "rb") as served:
    assert served.read() == bytes(first), "writes to two files in turn landed elsewhere"
with open(os.path.join(data, "two"), "rb") as served:
    assert served.read() == b"".join(record(i + 10) for i in range(4))

# 3 MiB in records: runs of at most 1 MiB.
before = mark()
with open(os.path.join(mount, "large"), "wb", buffering=0) as large:
    for i in range(307):
        large.write(record(i))
sizes = writes_after(before)
assert sum(sizes) == 307 * 10240 and max(sizes) <= 1 << 20, sizes
assert len(sizes) == (4 if gathers else 307), len(sizes)
with open(os.path.join(data, "large"), "rb") as served:
    assert served.read() == b"".join(record(i) for i in range(307))

# A full disk: where the writes were gathered the close reports it (once), else the write(2).
def refused(call, *arguments):
    try:
        call(*arguments)
    except OSError as error:
        assert error.errno == errno.ENOSPC, error
        return True
    return False

full = os.open(os.path.join(mount, "full"), os.O_CREAT | os.O_WRONLY, 0o644)
assert refused(os.write, full, record(0)) != gathers
assert refused(os.close, full) == gathers, "a close after a failed send of its writes succeeded"
synced = os.open(os.path.join(mount, "synced-full"), os.O_CREAT | os.O_WRONLY, 0o644)
assert refused(os.write, synced, record(0)) != gathers
assert refused(os.fsync, synced) == gathers, "an fsync after a failed send succeeded"
assert not refused(os.close, synced), "one failure was reported twice"
PYTHON

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
