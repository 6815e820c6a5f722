#!/usr/bin/env bash
# The example tar helper mounted on an archive that tar(1) made of a plain directory: the mount
# shows the same tree (names, types, sizes, bytes, link targets, modes, owners, modification
# times, a hard link's two names), and every change fails with "Read-only file system".
# Arguments: the vantufs binary and the tar helper.
source "$(dirname "$0")/../Mount/lib.sh"

mkdir -p "$PLAIN/dir/sub" "$PLAIN/empty-dir"
echo hello >"$PLAIN/hello.txt"
head -c $((3 * 1024 * 1024 + 5)) /dev/urandom >"$PLAIN/dir/big.bin"
: >"$PLAIN/dir/zero"
printf '#!/bin/sh\necho run\n' >"$PLAIN/dir/script"
chmod 600 "$PLAIN/dir/zero"
chmod 755 "$PLAIN/dir/script"
chown 1000:100 "$PLAIN/dir/script"
ln -s ../../hello.txt "$PLAIN/dir/sub/up"
ln "$PLAIN/hello.txt" "$PLAIN/dir/hard"
echo long >"$PLAIN/dir/$(printf 'n%.0s' {1..150})"
echo café >"$PLAIN/dir/café ☃"
find "$PLAIN" -exec touch -h -d @1700000000 {} +
tar -cf "$WORK/archive.tar" -C "$PLAIN" .
DATA=$WORK/archive.tar
write_config "$HELPER"
mount_volume

compare_trees
# What stat shows, name by name: mode, owner, group, modification time (tar keeps seconds).
shape() { (cd "$1" && find . -mindepth 1 -printf '%P %m %u %g %T@\n' | sed 's/\.[0-9]*$//' | LC_ALL=C sort); }
diff <(shape "$PLAIN") <(shape "$MNT") || fail "modes, owners or times differ"
[[ $(readlink "$MNT/dir/sub/up") == ../../hello.txt ]] || fail "readlink: $(readlink "$MNT/dir/sub/up")"
cmp "$PLAIN/dir/big.bin" "$MNT/dir/big.bin" || fail "the 3 MiB file differs"
[[ $("$MNT/dir/script") == run ]] || fail "the script in the archive does not run"

expect_failure 'Read-only file system' touch "$MNT/new"
expect_failure 'Read-only file system' bash -c "echo more >>'$MNT/hello.txt'"
expect_failure 'Read-only file system' mkdir "$MNT/new-dir"
expect_failure 'Read-only file system' rm "$MNT/hello.txt"
expect_failure 'Read-only file system' mv "$MNT/hello.txt" "$MNT/moved.txt"
expect_failure 'Read-only file system' chmod 600 "$MNT/hello.txt"
diff -r "$PLAIN" "$MNT" || fail "the refused changes changed the mount"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "tar helper mount: all cases passed"
