#!/usr/bin/env bash
# Hard links and what stat says, beside a plain directory. With "link" offered: ln makes a second
# name of one file, a write through one name is read through the other at once (the other name
# open or not), st_ino stays across renames, a directory counts its subdirectories, and cp -a,
# rsync -aH and tar of a tree with hard links, git clone --local and du see the same files as on
# the plain directory. Both ways: fstat of an open file after its unlink shows no link, writes and
# sizes past 2^53 are EFBIG, and a path the mount takes is served even where the served
# directory's own path is longer than a path can be; with "space", st_blocks is the store's.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

# names_of_one_file DIR: every file below DIR with its link count and the first name (in sorted
# order) of the file it is, so that two trees compare equal when the same names are one file.
names_of_one_file() {
  (cd "$1" && find . -type f -printf '%i %n %P\n' | LC_ALL=C sort -k3 |
     awk '{ if (!($1 in first)) first[$1] = $3; print $3, $2, first[$1] }')
}

if offers link; then
  # ln, and two names of one file.
  for d in "$PLAIN" "$MNT"; do
    echo one >"$d/a"
    ln "$d/a" "$d/b"
  done
  [[ $(stat -c %h "$MNT/a" "$MNT/b") == $'2\n2' ]] || fail "ln: link counts $(stat -c %h "$MNT/a" "$MNT/b")"
  [[ $(stat -c %i "$MNT/a") == $(stat -c %i "$MNT/b") ]] || fail "ln: the two names show two inodes"
  [[ $(stat -c %i "$MNT/a") == $(stat -c %i "$DATA/a") ]] || fail "st_ino is not the served file's"
  [[ $(find "$MNT" -samefile "$MNT/a" | sort) == "$MNT/a"$'\n'"$MNT/b" ]] || fail "find -samefile"
  expect_failure "File exists" ln "$MNT/a" "$MNT/b"
  mkdir "$MNT/dir"
  expect_failure "hard link not allowed for directory" ln "$MNT/dir" "$MNT/dir2"

  # A write through one name is read through the other, with both open and cached, and after.
  python3 - "$MNT/a" "$MNT/b" <<'EOF' || fail "a write through one name was not read through the other"
import os, sys
first, second = sys.argv[1:]
reader = os.open(second, os.O_RDONLY)
assert os.pread(reader, 100, 0) == b"one\n"
writer = os.open(first, os.O_WRONLY | os.O_APPEND)
os.write(writer, b"two\n")
assert os.pread(reader, 100, 0) == b"one\ntwo\n", os.pread(reader, 100, 0)
assert os.fstat(reader).st_size == 8
os.ftruncate(writer, 4)
assert os.stat(second).st_size == 4 and os.pread(reader, 100, 0) == b"one\n"
os.close(writer)
os.close(reader)
with open(second) as again:
    assert again.read() == "one\n"
EOF
  # Removing one name leaves the other with one link.
  rm "$MNT/b"
  [[ $(stat -c %h "$MNT/a") == 1 ]] || fail "after rm of the other name: $(stat -c %h "$MNT/a") links"

  # st_ino stays across a rename, of a file and of a directory.
  mkdir "$MNT/moving"
  for name in a moving; do
    before=$(stat -c %i "$MNT/$name")
    mv "$MNT/$name" "$MNT/$name.moved"
    [[ $(stat -c %i "$MNT/$name.moved") == "$before" ]] || fail "mv changed the inode of $name"
  done

  # The root's listing numbers "." and ".." (the root is its own parent), and a subdirectory's
  # "..", as stat numbers the mount point: readdir(3)'s d_ino, which ls and find never show.
  python3 - "$MNT" "$(stat -c %i "$MNT")" <<'EOF' || fail "the root's listing numbers it otherwise than stat"
import ctypes, os, sys
class Dirent(ctypes.Structure):
    _fields_ = [("d_ino", ctypes.c_uint64), ("d_off", ctypes.c_int64), ("d_reclen", ctypes.c_ushort),
                ("d_type", ctypes.c_ubyte), ("d_name", ctypes.c_char * 256)]
libc = ctypes.CDLL(None)
libc.opendir.restype = ctypes.c_void_p
libc.readdir.restype = ctypes.POINTER(Dirent)
libc.readdir.argtypes = libc.closedir.argtypes = [ctypes.c_void_p]
def numbers(path):
    listing, found = libc.opendir(path.encode()), {}
    while entry := libc.readdir(listing):
        found[entry.contents.d_name.decode()] = entry.contents.d_ino
    libc.closedir(listing)
    return found
mnt, root = sys.argv[1], int(sys.argv[2])
top = numbers(mnt)
assert top["."] == top[".."] == root, (top["."], top[".."], root)
assert top["dir"] == os.stat(os.path.join(mnt, "dir")).st_ino
assert numbers(os.path.join(mnt, "dir"))[".."] == root
EOF

  # A directory with two subdirectories has four links, as on Linux.
  for d in "$PLAIN" "$MNT"; do mkdir -p "$d/parent/one" "$d/parent/two"; done
  [[ $(stat -c %h "$MNT/parent") == $(stat -c %h "$PLAIN/parent") ]] ||
    fail "a directory of two shows $(stat -c %h "$MNT/parent") links, plain $(stat -c %h "$PLAIN/parent")"

  # A tree with hard links, copied with cp -a, rsync -aH and tar: the same names are one file.
  SOURCE=$WORK/source
  mkdir -p "$SOURCE/x/y"
  echo shared >"$SOURCE/x/f"
  ln "$SOURCE/x/f" "$SOURCE/x/y/g"
  ln "$SOURCE/x/f" "$SOURCE/top"
  echo alone >"$SOURCE/x/y/alone"
  for d in "$PLAIN" "$MNT"; do
    cp -a "$SOURCE" "$d/cp"
    rsync -aH "$SOURCE/" "$d/rsync/"
    mkdir "$d/tar" && tar -C "$SOURCE" -cf - . | tar -C "$d/tar" -xf -
  done
  for copy in cp rsync tar; do
    diff <(names_of_one_file "$PLAIN/$copy") <(names_of_one_file "$MNT/$copy") ||
      fail "$copy: hard links differ from the plain directory's"
    diff -r "$PLAIN/$copy" "$MNT/$copy" || fail "$copy: contents differ"
  done
  # rsync -aH again copies nothing.
  [[ -z $(rsync -aHi "$SOURCE/" "$MNT/rsync/") ]] || fail "a second rsync -aH copied something"
  # tar of the mount stores the links as links.
  [[ $(tar -C "$MNT/cp" -cvf /dev/null . 2>&1 | wc -l) == $(tar -C "$PLAIN/cp" -cvf /dev/null . 2>&1 | wc -l) ]] ||
    fail "tar of the mount lists other entries"
  [[ $(tar -C "$MNT/cp" -cf - . | tar -tvf - | grep -c ' link to ') == 2 ]] ||
    fail "tar of the mount does not store the hard links as links"
  # du counts a file with three names once.
  [[ $(du -s --apparent-size -B1 "$MNT/cp" | cut -f1) == $(du -s --apparent-size -B1 "$PLAIN/cp" | cut -f1) ]] ||
    fail "du counts otherwise: $(du -s --apparent-size -B1 "$MNT/cp") against $(du -s --apparent-size -B1 "$PLAIN/cp")"

  # git clone --local links the objects.
  git init -q "$MNT/repo"
  echo content >"$MNT/repo/file"
  git -C "$MNT/repo" add file
  git -C "$MNT/repo" -c user.name=t -c user.email=t@t commit -qm one
  git clone -q --local "$MNT/repo" "$MNT/clone" || fail "git clone --local failed"
  git -C "$MNT/clone" fsck 2>/dev/null || fail "git fsck of the clone"
  [[ $(cat "$MNT/clone/file") == content ]] || fail "the clone's file"
  object=$(cd "$MNT/clone/.git/objects" && find . -type f -path './??/*' | head -1)
  [[ $(stat -c %h "$MNT/clone/.git/objects/$object") == 2 ]] || fail "git clone --local copied the objects"
else
  echo one >"$MNT/a"
  expect_failure "Operation not supported" ln "$MNT/a" "$MNT/b"
  [[ ! -e $DATA/b ]] || fail "a refused ln left a name"
fi

# fstat of an open file after its (last) name was removed shows no link, as on a local disk.
for d in "$PLAIN" "$MNT"; do
  python3 - "$d/unlinked" <<'EOF' || fail "$d: fstat after unlink"
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_RDWR)
os.write(fd, b"kept")
os.unlink(sys.argv[1])
assert os.fstat(fd).st_nlink == 0, os.fstat(fd).st_nlink
assert os.pread(fd, 10, 0) == b"kept"
os.close(fd)
EOF
done

# Offsets and sizes past 2^53: EFBIG, as on the plain directory.
for d in "$PLAIN" "$MNT"; do
  python3 - "$d/large" <<'EOF' >"$WORK/large-$(basename "$d")" || fail "$d: offsets past 2^53"
import errno, os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_RDWR)
for offset in (2**53, 2**53 + 1, 2**62):
    try:
        os.pwrite(fd, b"x", offset)
        print("write", offset, "ok")
    except OSError as error:
        print("write", offset, errno.errorcode[error.errno])
    try:
        os.ftruncate(fd, offset)
        print("truncate", offset, "ok")
    except OSError as error:
        print("truncate", offset, errno.errorcode[error.errno])
    print("read", offset, len(os.pread(fd, 10, offset)))
print("size", os.fstat(fd).st_size)
os.close(fd)
EOF
done
diff "$WORK/large-plain" "$WORK/large-mnt" || fail "offsets past 2^53 answered otherwise"

# A path the kernel takes (under 4,096 bytes) whose served form (one byte longer here: the served
# directory's name is) is longer than any path can be.
[[ $((${#DATA} - ${#MNT})) == 1 ]] || fail "the test wants the served directory's path one byte longer"
python3 - "$MNT" "$DATA" <<'EOF' || fail "a long path on the mount"
import os, sys
mnt, data = sys.argv[1:]
name = "n" * 200
parts, total = [], len(mnt)
while total + 1 + len(name) + 1 + 50 < 4095:
    parts.append(name)
    total += 1 + len(name)
last = "x" * (4095 - total - 1)
parent = os.path.join(mnt, *parts)
fd = os.open(mnt, os.O_RDONLY)
for part in parts:
    os.mkdir(part, dir_fd=fd)
    inner = os.open(part, os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = inner
full = os.path.join(parent, last)
assert len(full) == 4095 and len(os.path.join(data, *parts, last)) == 4096
with open(full, "w") as f:
    f.write("deep")
assert open(full).read() == "deep" and os.stat(full).st_size == 4
os.unlink(full)
os.close(fd)
EOF

# With "space", st_blocks is what the store allocates: a sparse file with one byte written.
for d in "$PLAIN" "$MNT"; do
  truncate -s 1G "$d/sparse"
  printf x | dd of="$d/sparse" bs=1 seek=$((512 << 20)) conv=notrunc status=none
done
if offers space; then
  [[ $(stat -c %b "$MNT/sparse") == $(stat -c %b "$PLAIN/sparse") ]] ||
    fail "a sparse file shows $(stat -c %b "$MNT/sparse") blocks, plain $(stat -c %b "$PLAIN/sparse")"
else
  [[ $(stat -c %b "$MNT/sparse") == 2097152 ]] || fail "without space, st_blocks is the size's"
fi
echo PASS
