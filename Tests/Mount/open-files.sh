#!/usr/bin/env bash
# Open files outlive their names, as POSIX keeps them: a file removed, or replaced by a rename,
# while open is read, written, stat'ed and truncated through its descriptors until the last close,
# as on a plain directory, and nothing of it remains in the served tree afterwards. The mount's
# hidden names never show.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

# The same sequence on the plain directory and on the mount; its output must be the same.
patterns() {
  python3 - "$1" <<'PYTHON'
import errno, os, stat, sys
os.chdir(sys.argv[1])

# Removed while open for reading and writing.
fd = os.open("t", os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"hello")
os.unlink("t")
print("after unlink:", os.pread(fd, 100, 0), "exists:", os.path.exists("t"))
print("fstat size:", os.fstat(fd).st_size, "regular:", stat.S_ISREG(os.fstat(fd).st_mode))
os.ftruncate(fd, 2)
os.pwrite(fd, b"y!", 2)
print("after truncate and write:", os.pread(fd, 100, 0), "size:", os.fstat(fd).st_size)
second = os.open("/proc/self/fd/%d" % fd, os.O_RDONLY)
os.close(fd)
print("through a second descriptor after the first closed:", os.pread(second, 100, 0))
os.close(second)
print("listing after the last close:", sorted(os.listdir(".")))

# Replaced by a rename while open.
with open("a", "w") as f: f.write("old a")
with open("b", "w") as f: f.write("new b")
reader = os.open("a", os.O_RDONLY)
os.rename("b", "a")
print("old a through its descriptor:", os.pread(reader, 100, 0))
print("a by name now:", open("a").read())
os.close(reader)
print("listing:", sorted(os.listdir(".")))

# A removed directory that is still open.
os.mkdir("d")
directory = os.open("d", os.O_RDONLY | os.O_DIRECTORY)
os.rmdir("d")
status = os.fstat(directory)
print("removed directory fstat:", stat.S_ISDIR(status.st_mode))
os.close(directory)

# Many files written through unlinked descriptors, as temporary-file patterns do.
descriptors = []
for i in range(20):
    fd = os.open("tmp%d" % i, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.unlink("tmp%d" % i)
    os.write(fd, b"x" * (i * 1000))
    descriptors.append(fd)
print("unlinked sizes:", [os.fstat(fd).st_size for fd in descriptors])
for fd in descriptors: os.close(fd)
print("final listing:", sorted(os.listdir(".")))
PYTHON
}

expected=$(patterns "$PLAIN") || fail "the sequence failed on the plain directory"
actual=$(patterns "$MNT") || fail "the sequence failed on the mount"
diff <(echo "$expected") <(echo "$actual") || fail "the mount answered differently from a plain directory"

# While a removed file is open, its bytes sit under a hidden name that the mount never shows.
mkdir "$MNT/holding"
exec 3<>"$MNT/holding/held"
echo "held bytes" >&3
rm "$MNT/holding/held"
hidden=$(cd "$DATA/holding" && ls -A | grep '^\.vantufs-open-' || true)
[[ -n $hidden ]] || fail "no hidden name holds the removed open file"
[[ -z $(ls -A "$MNT/holding") ]] || fail "the mount lists $(ls -A "$MNT/holding")"
! stat "$MNT/holding/$hidden" 2>/dev/null || fail "a hidden name can be looked up on the mount"
expect_failure "Invalid argument" touch "$MNT/holding/.vantufs-open-made-by-hand"
exec 3>&-
eventually no_hidden_names "$DATA" ||
  fail "the served tree keeps $(ls -A "$DATA/holding") after the last close"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
