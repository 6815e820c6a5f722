#!/usr/bin/env bash
# Many files and real tools: a tar of a few thousand files unpacked on the mount and compared,
# a git repository (init, add, commit, mv, fsck) that must come out identical to one made on a
# plain directory, and eight readers at once.
source "$(dirname "$0")/lib.sh"
write_config
mount_volume

# A source tree of 3000 small files in 30 directories, written with shell builtins.
source_tree=$WORK/source
for ((d = 0; d < 30; d++)); do
  mkdir -p "$source_tree/dir$d/sub"
  for ((f = 0; f < 100; f++)); do
    if ((f % 10 == 0)); then
      target=$source_tree/dir$d/sub/file$f.txt
    else
      target=$source_tree/dir$d/file$f.txt
    fi
    printf 'file %d of directory %d\n%*s\n' "$f" "$d" $(((d * 100 + f) % 700)) x >"$target"
  done
done
tar -cf "$WORK/tree.tar" -C "$source_tree" .
mkdir "$MNT/unpacked"
start=$(now)
tar -xf "$WORK/tree.tar" -C "$MNT/unpacked"
measure "tar x of 3000 files (30 directories): $(elapsed "$start") s"
diff -r "$source_tree" "$MNT/unpacked" || fail "the unpacked tree differs"
start=$(now)
rm -r "$MNT/unpacked"
measure "rm -r of the same tree: $(elapsed "$start") s"
[[ -z $(ls -A "$DATA") ]] || fail "rm -r left something behind: $(ls -A "$DATA")"

# git: the same commits on the mount and on a plain directory have the same ids.
export HOME=$WORK GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=e2e GIT_AUTHOR_EMAIL=e2e@example.invalid
export GIT_COMMITTER_NAME=e2e GIT_COMMITTER_EMAIL=e2e@example.invalid
export GIT_AUTHOR_DATE='2001-02-03T04:05:06Z' GIT_COMMITTER_DATE='2001-02-03T04:05:06Z'
repository() {
  local d=$1/repo
  git init -q -b main "$d"
  cp -r "$source_tree/dir1" "$source_tree/dir2" "$d/"
  git -C "$d" add -A
  git -C "$d" commit -q -m "first"
  git -C "$d" mv dir1 moved
  git -C "$d" mv dir2/file1.txt dir2/renamed.txt
  echo change >>"$d/dir2/file2.txt"
  git -C "$d" commit -q -am "second"
  git -C "$d" gc -q
  git -C "$d" fsck --strict --no-progress
  git -C "$d" status --porcelain
  git -C "$d" log --format=%H
}
plain_result=$(repository "$PLAIN") || fail "git on a plain directory failed"
start=$(now)
mount_result=$(repository "$MNT") || fail "git on the mount failed: $mount_result"
measure "git init/add/commit/mv/commit/gc/fsck of 200 files: $(elapsed "$start") s"
[[ $mount_result == "$plain_result" ]] ||
  fail "git on the mount gave '$mount_result', on a plain directory '$plain_result'"
git -C "$MNT/repo" diff --quiet HEAD || fail "git sees changes in the checkout"

# Eight readers at once, of one file and of eight, all complete and correct.
head -c $((8 * 1024 * 1024)) /dev/urandom >"$WORK/shared.bin"
cp "$WORK/shared.bin" "$MNT/shared.bin"
pids=()
for ((i = 0; i < 8; i++)); do
  head -c $((1024 * 1024 + i * 4099)) /dev/urandom >"$WORK/own$i.bin"
  cp "$WORK/own$i.bin" "$MNT/own$i.bin"
done
for ((i = 0; i < 8; i++)); do
  { cmp "$MNT/shared.bin" "$WORK/shared.bin" && cmp "$MNT/own$i.bin" "$WORK/own$i.bin"; } &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "a parallel reader saw different bytes"
done

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
