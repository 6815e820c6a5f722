#!/usr/bin/env bash
# A tree as restored onto a local disk: hard links, files of three owners, extended attributes
# (user. and trusted.), set-group-id directories, a git repository and set access and
# modification times, copied onto the mount as root with cp -a, rsync -aHAXU (-U: access times
# too; twice: the second copies nothing) and tar --xattrs -xpf, compares equal to the same copies
# on a plain directory:
# attributes (getfattr), link count, owner, group, mode and times of each name (stat), and which
# names are one file (find -samefile); git clone --local of the copied repository works. Each
# comparison is then shown to tell apart a copy onto a mount whose helper offers no extension.
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"
if [[ $(id -u) != 0 ]] || ! command -v rsync >/dev/null || ! command -v getfattr >/dev/null ||
  ! command -v git >/dev/null; then
  echo "SKIP: needs root, rsync, getfattr (attr) and git"
  exit 77
fi

SOURCE=$WORK/source
mkdir -p "$SOURCE/team/sub" "$SOURCE/other"
echo shared >"$SOURCE/team/notes"
ln "$SOURCE/team/notes" "$SOURCE/team/sub/notes-again"
ln "$SOURCE/team/notes" "$SOURCE/notes-top"
echo own >"$SOURCE/other/private"
echo loose >"$SOURCE/loose"
ln -s ../team/notes "$SOURCE/other/to-notes"
mkdir "$SOURCE/team/plain-sub"
echo guest >"$SOURCE/team/guest"
echo tool >"$SOURCE/team/tool"
chown -R 1000:1000 "$SOURCE/team"
chown -R 1001:1002 "$SOURCE/other" "$SOURCE/team/guest"
chown -h 1003:1003 "$SOURCE/other/to-notes"
chown 1002:1001 "$SOURCE/loose"
# Set-group-id directories: what is made in them takes their group, and directories the bit too,
# which the copy's own owners and modes then replace (a guest's group; a subdirectory without the
# bit; a set-user-id file, whose bit a change of owner would clear).
chmod 2775 "$SOURCE/team" "$SOURCE/team/sub"
chmod 0750 "$SOURCE/team/plain-sub"
chmod 4755 "$SOURCE/team/tool"
chmod 0640 "$SOURCE/other/private"
setfattr -n user.comment -v "a note" "$SOURCE/team/notes"
setfattr -n user.binary -v 0x00ff0a "$SOURCE/other/private"
setfattr -n trusted.origin -v root-only "$SOURCE/other/private"
setfattr -n user.on-directory -v yes "$SOURCE/team/sub"
setfattr -n trusted.empty "$SOURCE/loose"
# A repository owned by one user, whose objects git clone --local links.
git init -q "$SOURCE/repo"
echo content >"$SOURCE/repo/file"
git -C "$SOURCE/repo" add file
git -C "$SOURCE/repo" -c user.name=t -c user.email=t@t commit -qm one
chown -R 1000:1000 "$SOURCE/repo"
# Access and modification times apart from each other and from the time of the copy, deepest
# first so that a directory's are set after its entries'. Set again before each copy: reading a
# file whose access time is older than its modification time sets it (relatime).
stamp_times() {
  find "$SOURCE" -depth -exec touch -h -a -d '2018-01-01 10:00:00' {} + \
    -exec touch -h -m -d '2019-06-01 12:00:00' {} +
}
stamp_times
tar -C "$SOURCE" --xattrs --xattrs-include='*' -cf "$WORK/tree.tar" .

# The dumps compared, one line per name below DIR, the name first: its attributes (values in
# hex, links not followed), its stat(2) facts, and the names that are one file with it.
attributes() {
  (cd "$1" && getfattr -R -h -d -m - -e hex . 2>/dev/null) |
    awk '/^# file: / { file = substr($0, 9); next } /=/ { print "./" file, $0 }' | LC_ALL=C sort
}
# A directory's access time is left out: a listing sets it (relatime), and the comparing itself
# lists the plain directories and the served ones at moments of its own. So is that of names tar
# made (facts_but_access): tar sets none, so each is the moment of its extraction.
facts() {
  (cd "$1" && find . -mindepth 1 ! -type d -exec stat -c '%n %h %u %g %a %X %Y' {} + &&
     find . -mindepth 1 -type d -exec stat -c '%n %h %u %g %a %Y' {} +) | LC_ALL=C sort
}
facts_but_access() {
  (cd "$1" && find . -mindepth 1 -exec stat -c '%n %h %u %g %a %Y' {} +) | LC_ALL=C sort
}
one_file() {
  local name
  (cd "$1" && find . -type f | LC_ALL=C sort | while read -r name; do
     echo "$name $(find . -samefile "$name" | LC_ALL=C sort | paste -sd' ')"
   done)
}
COMPARISONS=(attributes facts one_file)

# same COMPARISON PLAIN_COPY MOUNTED_COPY: the two dumps are equal.
same() { diff <("$1" "$2") <("$1" "$3") >"$WORK/diff" 2>&1; }

# rsync keeps the access times too (-U), so that they compare.
copy_all() {
  local target=$1
  stamp_times
  cp -a "$SOURCE" "$target/cp" || fail "cp -a into $target failed"
  stamp_times
  rsync -aHAXU "$SOURCE/" "$target/rsync/" || fail "rsync -aHAXU into $target failed ($?)"
  mkdir "$target/tar"
  tar -C "$target/tar" --xattrs --xattrs-include='*' -xpf "$WORK/tree.tar" ||
    fail "tar --xattrs -xpf into $target failed"
}

write_config
mount_volume
copy_all "$PLAIN"
copy_all "$MNT"
for copy in cp rsync tar; do
  comparisons=("${COMPARISONS[@]}")
  [[ $copy == tar ]] && comparisons=(attributes facts_but_access one_file)
  for comparison in "${comparisons[@]}"; do
    same "$comparison" "$PLAIN/$copy" "$MNT/$copy" ||
      fail "$copy: $comparison differ from the plain directory's: $(cat "$WORK/diff")"
  done
done
# What the dumps hold, so that a comparison of two empty dumps cannot pass.
[[ $(attributes "$MNT/tar" | grep -c trusted.origin) == 1 ]] || fail "no trusted. attribute in the dump"
[[ $(one_file "$MNT/cp" | grep -c '^./team/notes ./notes-top ./team/notes ./team/sub/notes-again$') == 1 ]] ||
  fail "the names of one file are not grouped: $(one_file "$MNT/cp")"
[[ $(facts "$MNT/rsync" | grep -c -e '^./team/sub 2 1000 1000 2775 ' -e '^./team/guest 1 1001 1002 644 ' \
  -e '^./team/tool 1 1000 1000 4755 ') == 3 ]] || fail "the facts of the team: $(facts "$MNT/rsync" | grep team/)"

# rsync again copies nothing, changes nothing.
stamp_times
rsync -aHAXU --itemize-changes --stats "$SOURCE/" "$MNT/rsync/" >"$WORK/again" ||
  fail "a second rsync -aHAXU failed"
grep -q '^Number of regular files transferred: 0$' "$WORK/again" ||
  fail "a second rsync -aHAXU transferred files: $(cat "$WORK/again")"
[[ -z $(grep -E '^[<>ch.*][fdLDS]' "$WORK/again") ]] ||
  fail "a second rsync -aHAXU changed: $(grep -E '^[<>ch.*][fdLDS]' "$WORK/again")"

# The contents, once the stat comparisons are made (reading sets access times).
for copy in cp rsync tar; do diff -r "$PLAIN/$copy" "$MNT/$copy" || fail "$copy: contents differ"; done

# git clone --local of the copied repository (another user's: a global configuration of this
# test's own says that it is trusted, since git reads safe.directory nowhere else).
export GIT_CONFIG_GLOBAL=$WORK/gitconfig
git config --global safe.directory '*'
for target in "$PLAIN" "$MNT"; do
  git clone -q --local "$target/cp/repo" "$target/clone" || fail "git clone --local in $target failed"
  git -C "$target/clone" fsck 2>/dev/null || fail "git fsck of the clone in $target"
done
object=$(cd "$MNT/clone/.git/objects" && find . -type f -path './??/*' | head -1)
[[ -n $object && $(stat -c %h "$MNT/clone/.git/objects/$object") == 2 ]] ||
  fail "git clone --local did not link the objects: $(stat -c %h "$MNT/clone/.git/objects/$object")"
unmount_volume

# Each comparison tells apart a copy made through a helper that offers no extension (the copy
# fails: links, owners and attributes are refused), over the names that copy has.
rm -rf "${DATA:?}"/*
VANTU_HELPER_EXTENSIONS=none mount_volume
cp -a "$SOURCE" "$MNT/cp" 2>/dev/null && fail "cp -a of the tree succeeded on a base-protocol mount"
(cd "$MNT/cp" && find . -mindepth 1) >"$WORK/names"
for comparison in "${COMPARISONS[@]}"; do
  if diff <("$comparison" "$PLAIN/cp" | awk 'NR == FNR { names[$0]; next } $1 in names' "$WORK/names" -) \
    <("$comparison" "$MNT/cp") >/dev/null; then
    fail "$comparison cannot tell a base-protocol copy apart"
  fi
done
unmount_volume
echo PASS
