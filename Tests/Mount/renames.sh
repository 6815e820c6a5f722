#!/usr/bin/env bash
# A file renamed back and forth while readers read it through open descriptors: every read gets
# the file's bytes, as on a plain directory, however the reads and the renames interleave. Run
# once as it comes and once on two CPUs, where the readers and the renames crowd each other.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

# race DIRECTORY: 300 renames of DIRECTORY/a to b and back while three threads read it through
# their own O_DIRECT descriptors (so every read reaches the file system); prints the number of
# reads and of failed or wrong reads.
race() {
  python3 - "$1" <<'PYTHON'
import mmap, os, sys, threading
directory = sys.argv[1]
a, b = os.path.join(directory, "a"), os.path.join(directory, "b")
contents = bytes(range(256)) * 64  # 16 KiB
with open(a, "wb") as created:
    created.write(contents)
stop = threading.Event()
reads, failures = [0, 0, 0], [0, 0, 0]
def reader(slot, fd):
    buffer = mmap.mmap(-1, len(contents))  # page aligned, as O_DIRECT needs
    while not stop.is_set():
        try:
            count = os.preadv(fd, [buffer], 0)
            if buffer[:count] != contents:
                failures[slot] += 1
        except OSError:
            failures[slot] += 1
        reads[slot] += 1
descriptors = [os.open(a, os.O_RDONLY | os.O_DIRECT) for _ in range(3)]
threads = [threading.Thread(target=reader, args=(slot, fd)) for slot, fd in enumerate(descriptors)]
for thread in threads:
    thread.start()
try:
    for _ in range(300):
        os.rename(a, b)
        os.rename(b, a)
finally:
    stop.set()
    for thread in threads:
        thread.join()
    for fd in descriptors:
        os.close(fd)
print(sum(reads), sum(failures))
PYTHON
}

check_race() {
  local label=$1 result reads failures
  shift
  result=$("$@") || fail "$label: the workload failed"
  read -r reads failures <<<"$result"
  measure "$label: $reads reads during 600 renames, $failures failed"
  ((reads > 0)) || fail "$label: no read ran during the renames"
  ((failures == 0)) || fail "$label: $failures of $reads reads failed during renames"
}

check_race "plain directory" race "$PLAIN"
check_race "mount" race "$MNT"
if command -v taskset >/dev/null && taskset -c 0,1 true 2>/dev/null; then
  check_race "mount on CPUs 0,1" taskset -c 0,1 bash -c "$(declare -f race); race $(printf %q "$MNT")"
fi
[[ $(cat "$DATA/a" | wc -c) == 16384 && ! -e $DATA/b ]] || fail "the renames left the wrong files"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
