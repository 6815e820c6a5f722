#!/usr/bin/env bash
# Everyday file work on a mount, compared with the same work on a plain directory: a 50 MiB copy
# in and out, mkdir -p, mv (across directories, over a file), rm -r, truncate, touch -d, appends,
# ls -la and find; the errors the shell shows; writes through open files after mv and rm.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

# A 50 MiB random file: in, out, compared.
head -c $((50 * 1024 * 1024)) /dev/urandom >"$WORK/random.bin"
start=$(now)
cp "$WORK/random.bin" "$MNT/random.bin"
seconds=$(elapsed "$start")
measure "cp 50 MiB into the mount: ${seconds} s, $(megabytesPerSecond $((50 * 1048576)) "$seconds") MB/s"
cmp "$WORK/random.bin" "$DATA/random.bin" || fail "the copy in differs"
start=$(now)
cp "$MNT/random.bin" "$WORK/back.bin"
seconds=$(elapsed "$start")
measure "cp 50 MiB out of the mount: ${seconds} s, $(megabytesPerSecond $((50 * 1048576)) "$seconds") MB/s"
cmp "$WORK/random.bin" "$WORK/back.bin" || fail "the copy out differs"
rm "$MNT/random.bin" "$WORK/back.bin"
[[ ! -e $DATA/random.bin ]] || fail "rm left the file in the served directory"

work() {
  local d=$1
  mkdir -p "$d/a/b/c"
  echo one >"$d/a/b/c/f1"
  echo two >"$d/a/f2"
  head -c 5000 "$WORK/random.bin" >"$d/a/sized"
  mv "$d/a/f2" "$d/a/b/f2-moved"            # across directories
  echo three >"$d/a/over"
  mv "$d/a/b/c/f1" "$d/a/over"              # over an existing file
  mv "$d/a/b/c" "$d/a/c-moved"              # a directory
  truncate -s 10000 "$d/a/sized"            # up: zeros after the kept bytes
  truncate -s 100 "$d/a/sized"              # down
  truncate -s 0 "$d/a/b/f2-moved"
  truncate -s 7 "$d/a/b/f2-moved"
  touch -d '2001-02-03 04:05:06.9996' "$d/a/over"  # kept in its second
  echo first >"$d/appended"
  echo second >>"$d/appended"
  printf 'third' >>"$d/appended"
  mkdir -p "$d/gone/x/y"
  echo z >"$d/gone/x/y/z"
  rm -r "$d/gone"
  mv -n "$d/a/sized" "$d/a/over" || true    # no replacing: both stay
  : >"$d/empty"
  echo longest >"$d/a/$longest_name"         # 255 bytes, the most a name may have
}
longest_name=$(printf 'n%.0s' {1..255})
work "$PLAIN"
work "$MNT"
compare_trees
diff -r "$PLAIN" "$DATA" || fail "the served directory differs from the plain one"
[[ $(stat -c %Y "$MNT/a/over") == $(stat -c %Y "$PLAIN/a/over") ]] ||
  fail "touch -d: mtime $(stat -c %Y "$MNT/a/over"), expected $(stat -c %Y "$PLAIN/a/over")"
[[ $(stat -c %s "$MNT/a/sized") == 100 ]] || fail "truncate: wrong size"
# ls -la shows the same names, types and file sizes (link counts and directory sizes are the
# volume's own).
ls_shape() { ls -la "$1" | awk 'NR > 1 { print substr($1, 1, 1), ($1 ~ /^d/ ? "-" : $5), $NF }'; }
diff <(ls_shape "$PLAIN/a") <(ls_shape "$MNT/a") || fail "ls -la differs"
diff <(cd "$PLAIN" && find . | LC_ALL=C sort) <(cd "$MNT" && find . | LC_ALL=C sort) ||
  fail "find differs"
[[ $(stat -c %U "$MNT/a/over") == $(id -un) ]] || fail "the owner is not the mounting user"

# Errors as the shell shows them, the same as on a plain directory where there is one.
same_failure() {
  local plainOutput mountOutput
  plainOutput=$("$@" 2>&1 | sed "s#$PLAIN#ROOT#g") && true
  mountOutput=$(eval "$(printf '%q ' "${@//$PLAIN/$MNT}")" 2>&1 | sed "s#$MNT#ROOT#g") && true
  [[ -n $plainOutput && $plainOutput == "$mountOutput" ]] ||
    fail "'$*': the mount said '$mountOutput', a plain directory '$plainOutput'"
}
same_failure cat "$PLAIN/missing"
same_failure rmdir "$PLAIN/a"
same_failure mkdir "$PLAIN/a"
same_failure ls "$PLAIN/a/missing"
same_failure rm "$PLAIN/a"
same_failure touch "$PLAIN/a/${longest_name}x"
same_failure mkdir "$PLAIN/${longest_name}x"
same_failure mv "$PLAIN/empty" "$PLAIN/a/${longest_name}x"
expect_failure "No such file or directory" cat "$MNT/missing"
expect_failure "Directory not empty" rmdir "$MNT/a"
expect_failure "File exists" mkdir "$MNT/a"
if offers symlink; then
  ln -s target "$MNT/link" && [[ $(readlink "$MNT/link") == target ]] || fail "ln -s with symlink offered"
  rm "$MNT/link"
else
  expect_failure "Operation not supported" ln -s target "$MNT/link"
fi
# Hard links with "link" offered: hard-links.sh.
if ! offers link; then
  expect_failure "Operation not supported" ln "$MNT/empty" "$MNT/hard-link"
fi
expect_failure "Operation not supported" mkfifo "$MNT/fifo"
if offers owner && [[ $(id -u) == 0 ]]; then
  chown 12345 "$MNT/empty" && [[ $(stat -c %u "$DATA/empty") == 12345 ]] ||
    fail "chown with owner offered did not reach the tree"
else
  expect_failure "Operation not permitted" chown 12345 "$MNT/empty"
fi
chown "$(id -u):$(id -g)" "$MNT/empty" || fail "chown to the present owner was refused"
# Files never have an execute bit, so access(2) must not call one executable: a directory of the
# mount on PATH would otherwise hide the real program behind one that cannot run.
[[ $(find "$MNT" -maxdepth 1 -name empty -executable) == "" ]] ||
  fail "find -executable lists a file the kernel will not execute"

# Names swapped by RENAME_EXCHANGE have no counterpart in the volume (EINVAL); RENAME_NOREPLACE
# refuses an existing target (EEXIST). Called directly where python3 can reach renameat2.
if command -v python3 >/dev/null; then
  result=$(python3 - "$MNT/empty" "$MNT/appended" <<'PYTHON'
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, NOREPLACE, EXCHANGE = -100, 1, 2
def rename(flags):
    if libc.renameat2(AT_FDCWD, sys.argv[1].encode(), AT_FDCWD, sys.argv[2].encode(), flags) == 0:
        return "ok"
    return errno.errorcode[ctypes.get_errno()]
print(rename(EXCHANGE), rename(NOREPLACE))
PYTHON
  )
  [[ $result == "EINVAL EEXIST" ]] || fail "renameat2 EXCHANGE, NOREPLACE gave: $result"
  [[ -e $MNT/empty && $(cat "$MNT/appended") == $'first\nsecond\nthird' ]] ||
    fail "a refused rename changed something"
fi

# Permissions asked for at creation reach the served directory, as on a plain one (the mount
# itself reports 0644 and 0755 whatever they are).
create_private() {
  (umask 077 && echo secret >"$1/private" && mkdir "$1/private-dir")
  mkdir -m 750 "$1/group-dir"
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))' "$1/exclusive"
}
create_private "$PLAIN"
create_private "$MNT"
for name in private private-dir group-dir exclusive; do
  [[ $(stat -c %a "$DATA/$name") == $(stat -c %a "$PLAIN/$name") ]] ||
    fail "$name was created with mode $(stat -c %a "$DATA/$name"), not $(stat -c %a "$PLAIN/$name")"
done
[[ $(cat "$MNT/private") == secret ]] || fail "a file created with umask 077 lost its contents"

# statfs and fsync reach the volume.
[[ $(stat -f -c %S "$MNT") == 4096 ]] || fail "statfs: block size $(stat -f -c %S "$MNT")"
dd if=/dev/zero of="$MNT/synced" bs=64k count=4 conv=fsync status=none || fail "fsync failed"
[[ $(stat -c %s "$DATA/synced") == 262144 ]] || fail "the synced file has the wrong size"

# An append with direct I/O reaches the volume as several requests per call, all in order.
head -c $((6 * 1048576)) "$WORK/random.bin" >"$WORK/appended.bin"
: >"$MNT/direct-append"
dd if="$WORK/appended.bin" of="$MNT/direct-append" bs=3M oflag=direct,append conv=notrunc \
  status=none || fail "an append with direct I/O failed"
cmp "$WORK/appended.bin" "$DATA/direct-append" || fail "an append with direct I/O came out wrong"

# An open file written after mv lands under the new name; nothing reappears at the old one.
exec 3>"$MNT/written"
echo before >&3
mv "$MNT/written" "$MNT/a/renamed"
echo after >&3
exec 3>&-
[[ ! -e $DATA/written && ! -e $MNT/written ]] || fail "a write after mv recreated the old name"
[[ $(cat "$DATA/a/renamed") == $'before\nafter' ]] || fail "a write after mv was lost"

# The same through a renamed directory.
mkdir "$MNT/olddir"
exec 3>"$MNT/olddir/inside"
echo before >&3
mv "$MNT/olddir" "$MNT/newdir"
echo after >&3
exec 3>&-
[[ ! -e $DATA/olddir ]] || fail "a write after renaming its directory recreated the old path"
[[ $(cat "$DATA/newdir/inside") == $'before\nafter' ]] ||
  fail "a write after renaming its directory was lost"

# A removed file that is still open takes writes until its last close, as on any file system,
# and writing to it does not bring its name back.
exec 3>"$MNT/removed"
echo before >&3
rm "$MNT/removed"
echo after >&3 || fail "a write to a removed file that is still open failed"
exec 3>&-
[[ ! -e $DATA/removed && ! -e $MNT/removed ]] || fail "a write to a removed file recreated it"
eventually no_hidden_names "$DATA" || fail "a hidden name outlived the last close"

# A clean unmount ends vantufs with 0.
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
