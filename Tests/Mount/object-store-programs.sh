#!/usr/bin/env bash
# test-tags: object-store
# Real programs on a mount of a bucket, each compared with the same work on a plain directory:
# cp -r in and out, tar x of /usr/include (links included) with times and modes, rsync -a twice
# (the second run finds nothing to send), mkdir/rmdir/mv of files and directories with the
# errors Linux gives, hard links refused as Linux tools expect, and a bucket prefix.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket programs)
mount_bucket "$BUCKET"

# A source tree: nested directories, an empty one, an empty file, names with blanks and UTF-8.
src=$WORK/source
mkdir -p "$src/a/b/c" "$src/empty dir" "$src/ünï cödé"
for i in $(seq 1 40); do head -c $((i * 997)) /dev/urandom >"$src/a/file $i"; done
head -c 3000000 /dev/urandom >"$src/a/b/c/large"
: >"$src/a/b/empty"
echo "text" >"$src/ünï cödé/naïve.txt"

start=$(now)
cp -r "$src" "$MNT/copy"
measure "cp -r in: $(elapsed "$start") s"
diff -r "$src" "$MNT/copy" || fail "cp -r into the mount: the copy differs"
[[ -d "$MNT/copy/empty dir" ]] || fail "an empty directory was not kept"
cp -r "$MNT/copy" "$WORK/back"
diff -r "$src" "$WORK/back" || fail "cp -r out of the mount: the copy differs"

# tar x of /usr/include, here and on a plain directory: same tree (types, sizes, link targets),
# same bytes, same modes and modification times.
tar -C /usr -cf "$WORK/include.tar" include
mkdir "$PLAIN/tar" "$MNT/tar"
tar -C "$PLAIN/tar" -xf "$WORK/include.tar"
start=$(now)
tar -C "$MNT/tar" -xf "$WORK/include.tar" || fail "tar x on the mount failed"
measure "tar x of /usr/include ($(tar -tf "$WORK/include.tar" | wc -l) entries): $(elapsed "$start") s"
listing() { (cd "$1" && find . -mindepth 1 -printf '%P %y %s %m %T@ %l\n' | awk '$2 == "d" { $3 = "-"; $5 = "-" } { print }' | LC_ALL=C sort); }
diff <(listing "$PLAIN/tar") <(listing "$MNT/tar") >"$WORK/tar.diff" ||
  fail "tar x: the trees differ: $(head -5 "$WORK/tar.diff")"
diff -r --no-dereference "$PLAIN/tar" "$MNT/tar" >/dev/null || fail "tar x: the contents differ"

# rsync -a twice: the second run sends nothing, since sizes and times came back as set.
rsync -a "$src/" "$MNT/synced/" || fail "rsync -a failed"
diff -r "$src" "$MNT/synced" || fail "rsync -a: the copy differs"
again=$(rsync -a --stats "$src/" "$MNT/synced/" | sed -n 's/^Number of regular files transferred: //p')
[[ $again == 0 ]] || fail "the second rsync -a sent $again files again"

# mkdir, rmdir and mv, beside a plain directory.
for root in "$PLAIN" "$MNT"; do
  mkdir -p "$root/ops/d1/d2" && echo one >"$root/ops/d1/d2/f" && echo two >"$root/ops/g"
  mv "$root/ops/g" "$root/ops/d1/g2"          # a file into a directory
  mv "$root/ops/d1" "$root/ops/moved"         # a directory with a tree below it
  mkdir "$root/ops/target" && mv "$root/ops/moved/d2" "$root/ops/target/d2"
  echo three >"$root/ops/over" && mv "$root/ops/over" "$root/ops/moved/g2"  # over a file
  mkdir "$root/ops/gone" && rmdir "$root/ops/gone"
  rm "$root/ops/target/d2/f"                  # d2 stays, empty
done
diff <(tree_shape "$PLAIN/ops") <(tree_shape "$MNT/ops") || fail "mkdir/mv/rmdir: the trees differ"
diff -r "$PLAIN/ops" "$MNT/ops" || fail "mkdir/mv/rmdir: the contents differ"
expect_failure "Directory not empty" rmdir "$MNT/ops/moved"
expect_failure "File exists" mkdir "$MNT/ops/moved"
expect_failure "Not a directory" ls "$MNT/ops/moved/g2/x"
mkdir "$MNT/ops/full" && echo x >"$MNT/ops/full/x"
expect_failure "Directory not empty" mv -T "$MNT/ops/target" "$MNT/ops/full"
expect_failure "No such file or directory" mv "$MNT/ops/none" "$MNT/ops/none2"
# Hard links are not possible in the store: ln says so as for any file system without them.
expect_failure "Operation not supported" ln "$MNT/ops/moved/g2" "$MNT/ops/hard"
[[ ! -e $MNT/ops/hard ]] || fail "a failed ln left a name"
ln -s ../moved/g2 "$MNT/ops/target/link"
[[ $(cat "$MNT/ops/target/link") == three ]] || fail "a symbolic link does not lead to its target"

# Times and modes set on the mount read back.
touch -d '2021-02-03 04:05:06.123456789' "$MNT/ops/moved/g2"
chmod 640 "$MNT/ops/moved/g2"
[[ $(stat -c '%y %a' "$MNT/ops/moved/g2") == '2021-02-03 04:05:06.123456789 +0000 640' ]] ||
  fail "times and modes: $(stat -c '%y %a' "$MNT/ops/moved/g2")"
truncate -s 2 "$MNT/ops/moved/g2"
[[ $(cat "$MNT/ops/moved/g2") == th ]] || fail "truncate did not keep the start"
truncated=$(stat -c '%y %a %s' "$MNT/ops/moved/g2")
[[ $truncated == *' 640 2' && $truncated != 2021-* ]] || fail "after truncate: $truncated"

# The same, seen by a fresh mount (nothing answered from the first helper's memory); then the
# bucket served below a prefix shows only what lies below it.
unmount_volume
mount_bucket "$BUCKET"
[[ $(stat -c '%y %a %s' "$MNT/ops/moved/g2") == "$truncated" ]] ||
  fail "after a remount: $(stat -c '%y %a %s' "$MNT/ops/moved/g2"), before: $truncated"
diff <(listing "$PLAIN/tar") <(listing "$MNT/tar") >/dev/null || fail "after a remount, tar x's tree differs"
listing "$MNT/ops" >"$WORK/ops-listing"
unmount_volume
object_resource "$RESOURCE" "$WORK/home" "$BUCKET/ops"
mount_volume
diff "$WORK/ops-listing" <(listing "$MNT") || fail "the prefix's tree differs"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "PASS"
