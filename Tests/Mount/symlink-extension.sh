#!/usr/bin/env bash
# A mount whose helper offers "symlink" has symbolic links: ln -s of every kind of target,
# readlink, ls -l and find see them, touch -h, mv and rm act on the link, and cp -a, tar, rsync -a
# and shutil.copytree copy a tree holding links onto the mount exactly as onto a plain directory.
# A link is text: one to /etc/passwd is a link in the served tree, never the file. Told to offer
# nothing, the helper's mount has no links, as before.
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"
write_config

# A tree with links of every kind, to copy onto the mount and onto the plain directory.
SOURCE=$WORK/source
mkdir -p "$SOURCE/dir/sub"
echo hello >"$SOURCE/dir/file"
echo deep >"$SOURCE/dir/sub/deep"
ln -s file "$SOURCE/dir/relative"
ln -s ../dir/sub/deep "$SOURCE/dir/up-and-down"
ln -s /etc/passwd "$SOURCE/absolute"
ln -s nowhere/at/all "$SOURCE/dangling"
ln -s dir "$SOURCE/to-directory"
ln -s "$(printf 'caf\xc3\xa9 target')" "$SOURCE/wide"
touch -h -d '2001-02-03 04:05:06' "$SOURCE/dir/relative" "$SOURCE/dangling"

# same_links A B: the same names, types, sizes, file contents and link targets, links compared
# as links.
same_links() {
  diff <(tree_shape "$1") <(tree_shape "$2") || fail "$2: the tree's shape differs from $1's"
  diff -r --no-dereference "$1" "$2" || fail "$2: contents or link targets differ from $1's"
}

# The modification time of every link below a directory, to the second.
link_times() { (cd "$1" && find . -type l -exec stat -c '%n %Y' {} + | LC_ALL=C sort); }

same_link_times() {
  diff <(link_times "$1") <(link_times "$2") || fail "$2: link times differ from $1's"
}

mount_volume

# ln -s of each kind, the same on the mount and on the plain directory.
for d in "$PLAIN" "$MNT"; do
  mkdir "$d/dir"
  echo inside >"$d/dir/f"
  ln -s dir/f "$d/relative"
  ln -s /etc/passwd "$d/absolute"
  ln -s missing/thing "$d/dangling"
  ln -s dir "$d/to-directory"
  ln -s ../relative "$d/dir/up"
done
for name in relative absolute dangling to-directory dir/up; do
  [[ $(readlink "$MNT/$name") == $(readlink "$PLAIN/$name") ]] || fail "readlink $name"
  [[ -L $DATA/$name && $(readlink "$DATA/$name") == $(readlink "$PLAIN/$name") ]] ||
    fail "$name is not the same link in the served tree"
done
same_links "$PLAIN" "$MNT"
listing() { (cd "$1" && ls -l | awk 'NR > 1 { print $1, $5, $9, $10, $11 }'); }
diff <(listing "$PLAIN") <(listing "$MNT") || fail "ls -l shows the links otherwise"
diff <(cd "$PLAIN" && find . -type l | sort) <(cd "$MNT" && find . -type l | sort) ||
  fail "find -type l finds other links"
# The kernel resolves the links: through them to the files they name.
[[ $(cat "$MNT/relative") == inside && $(cat "$MNT/to-directory/f") == inside ]] ||
  fail "reading through a link"
[[ $(cat "$MNT/dir/up") == inside ]] || fail "reading through a link to a link"
expect_failure "No such file or directory" cat "$MNT/dangling"
expect_failure "File exists" ln -s other "$MNT/dangling"
# A link to /etc/passwd is eleven bytes of text in the tree and on the mount, never the file.
[[ $(stat -c '%F %s' "$MNT/absolute") == "symbolic link 11" ]] || fail "the absolute link shows $(stat -c '%F %s' "$MNT/absolute")"
[[ $(stat -c '%F %s' "$DATA/absolute") == "symbolic link 11" ]] || fail "the served tree holds $(stat -c '%F %s' "$DATA/absolute")"

# touch -h sets the link's own time; the file it names keeps its own.
target_time=$(stat -c %Y "$DATA/dir/f")
for d in "$PLAIN" "$MNT"; do touch -h -d '2002-03-04 05:06:07' "$d/relative"; done
[[ $(stat -c %Y "$MNT/relative") == $(stat -c %Y "$PLAIN/relative") ]] || fail "touch -h on the mount"
[[ $(stat -c %Y "$DATA/relative") == $(stat -c %Y "$PLAIN/relative") ]] || fail "touch -h in the tree"
[[ $(stat -c %Y "$DATA/dir/f") == "$target_time" ]] || fail "touch -h changed the link's target"

# mv and rm act on the link itself.
for d in "$PLAIN" "$MNT"; do
  mv "$d/relative" "$d/dir/moved"
  mv "$d/to-directory" "$d/renamed-directory-link"
  mv -T "$d/dangling" "$d/dir/up"  # a link over a link
  rm "$d/absolute"
done
same_links "$PLAIN" "$MNT"
[[ $(cat "$DATA/dir/f") == inside ]] || fail "mv or rm of a link changed its target"
no_hidden_names "$DATA" || fail "hidden names left in the tree"

# Whole trees with links, onto the mount and onto the plain directory by the same program.
for d in "$PLAIN" "$MNT"; do
  cp -a "$SOURCE" "$d/cp" || fail "cp -a onto $d"
  mkdir "$d/tar"
  (cd "$SOURCE" && tar cf - .) | (cd "$d/tar" && tar xf -) || fail "tar x onto $d"
  rsync -a "$SOURCE/" "$d/rsync/" || fail "rsync -a onto $d"
  python3 -c 'import shutil, sys; shutil.copytree(sys.argv[1], sys.argv[2], symlinks=True)' \
    "$SOURCE" "$d/copytree" || fail "shutil.copytree onto $d"
done
for copy in cp tar rsync copytree; do same_links "$SOURCE" "$MNT/$copy"; done
for copy in cp tar rsync; do same_link_times "$PLAIN/$copy" "$MNT/$copy"; done
same_links "$PLAIN" "$MNT"
# A second rsync finds nothing to do.
changes=$(rsync -ai "$SOURCE/" "$MNT/rsync/")
[[ -z $changes ]] || fail "a second rsync -a changed: $changes"
unmount_volume
same_links "$PLAIN" "$DATA"
[[ -s /etc/passwd ]] || fail "/etc/passwd is gone"

# Without the extension: no link can be made, and those in the tree are followed as before.
VANTU_HELPER_EXTENSIONS=none mount_volume
expect_failure "Operation not supported" ln -s target "$MNT/new-link"
[[ $(stat -c %F "$MNT/cp/dir/relative") == "regular file" ]] || fail "without symlink, a link shows as $(stat -c %F "$MNT/cp/dir/relative")"
[[ $(cat "$MNT/cp/dir/relative") == hello ]] || fail "without symlink, a link is not followed"
[[ -z $(find "$MNT" -type l) ]] || fail "without symlink, find -type l finds links"
