#!/usr/bin/env bash
# Truncation of a large file on the mount and on a plain directory, in steps that grow it (by one
# byte and into a hole of 9 MiB), shrink it (to a size inside a chunk, to nothing) and
# grow it from nothing, through truncate(1) and through ftruncate(2) on a descriptor written
# before and after: the bytes agree after every step, on the mount and in the served tree.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

head -c 64M /dev/urandom >"$WORK/seed"
cp "$WORK/seed" "$PLAIN/big"
# Placed in the served tree directly: writing it through the mount is the files test's work.
cp "$WORK/seed" "$DATA/big"
cmp "$PLAIN/big" "$MNT/big" || fail "the served file reads back differently"

# While the mount grows the file, the served file never gets shorter than it was: growing moves
# no data, so there is no moment at which a crash could leave the file short.
smallest=$(python3 - "$DATA/big" "$MNT/big" <<'PYTHON'
import os, subprocess, sys, threading
served, mounted = sys.argv[1], sys.argv[2]
smallest = [os.stat(served).st_size]
done = threading.Event()
def watch():
    while not done.is_set():
        smallest[0] = min(smallest[0], os.stat(served).st_size)
watcher = threading.Thread(target=watch)
watcher.start()
subprocess.run(["truncate", "-s", "+1", mounted], check=True)
done.set()
watcher.join()
print(smallest[0])
PYTHON
) || fail "growing the file failed"
((smallest == 64 << 20)) || fail "while growing, the served file was $smallest bytes long"
truncate -s +1 "$PLAIN/big"

for size in +9M 50000001 0 3M; do
  truncate -s "$size" "$PLAIN/big"
  truncate -s "$size" "$MNT/big"
  cmp "$PLAIN/big" "$MNT/big" || fail "after truncate -s $size the mount's file differs"
  cmp "$PLAIN/big" "$DATA/big" || fail "after truncate -s $size the served file differs"
done

# ftruncate on a descriptor that was written before and is written after, shrinking and growing.
descriptor_work() {
  python3 - "$1" "$WORK/seed" <<'PYTHON'
import os, sys
target, seed = sys.argv[1], sys.argv[2]
with open(seed, "rb") as source:
    head = source.read(5 << 20)
fd = os.open(target, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(fd, head)
os.ftruncate(fd, (3 << 20) + 17)
os.pwrite(fd, b"after the shrink", 1 << 20)
os.ftruncate(fd, 9 << 20)
os.pwrite(fd, b"after the growth", 8 << 20)
os.close(fd)
PYTHON
}
descriptor_work "$PLAIN/open"
descriptor_work "$MNT/open"
cmp "$PLAIN/open" "$MNT/open" || fail "ftruncate through a descriptor differs"
compare_trees
echo "PASS"
