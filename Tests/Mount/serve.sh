#!/usr/bin/env bash
# test-tags: one-protocol
# The one-line form, `vantufs serve DIR MOUNTPOINT`, from an installed copy (cmake --install into
# a prefix of the test's own): it finds the reference helper beside its own prefix, keeps the
# helper's state in a private directory under the user's state home (kept across mounts: an
# extended attribute set on one mount is there on the next), and refuses what would hang or hide
# a mount (a mount point inside DIR, a mount point already mounted, unless allow_stacking). The
# build tree's own binary finds the helper of its sources; a binary copied away from its prefix
# says where it looked. The reference helper offers all it has in every run of this test.
source "$(dirname "$0")/lib.sh"
unset VANTU_HELPER_EXTENSIONS
BUILD=$(dirname "$VANTUFS")
PREFIX=$WORK/prefix
export HOME=$WORK/home XDG_STATE_HOME=
mkdir -p "$HOME"

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.txt" ||
  fail "cmake --install failed: $(cat "$WORK/install.txt")"
INSTALLED=$PREFIX/bin/vantufs
for file in bin/vantufs share/vantufs/helpers/directory-helper.js \
  share/vantufs/helpers/lib/line-channel.js share/man/man1/vantufs.1; do
  [[ -f $PREFIX/$file ]] || fail "the install left no $file"
done

echo hello >"$DATA/hello.txt"
echo secret >"$DATA/secret.txt"
chmod 600 "$DATA/secret.txt"
mkdir "$DATA/docs"
cp -a "$DATA/." "$PLAIN/"

# serve_volume VANTUFS [OPTIONS...]: mount_volume's way for the one-line form.
serve_volume() {
  local program=$1
  shift
  "$program" serve "$DATA" "$MNT" -f "$@" 2>>"$LOG" &
  VANTUFS_PID=$!
  wait_for_mount
}

serve_volume "$INSTALLED"
grep -q "helperPath=$PREFIX/share/vantufs/helpers/directory-helper.js$" "$LOG" ||
  fail "the installed vantufs did not run its own helper: $(grep helperPath "$LOG")"
compare_trees
[[ $(stat -c %a "$MNT/secret.txt") == 600 ]] || fail "a 0600 file shows as $(stat -c %a "$MNT/secret.txt")"
[[ $(findmnt -n -o SOURCE "$MNT") == "$DATA" ]] || fail "the mount table names $(findmnt -n -o SOURCE "$MNT")"

state=$(find "$HOME/.local/state/vantufs/served" -mindepth 1 -maxdepth 1)
[[ $(wc -l <<<"$state") == 1 && $(basename "$state") == data-* ]] || fail "state directories: $state"
[[ $(stat -c %a "$state") == 700 && $(stat -c %a "$state/mount-config.json") == 600 ]] ||
  fail "the state directory is $(stat -c %a "$state"), its configuration $(stat -c %a "$state/mount-config.json")"
python3 -c 'import os, sys; os.setxattr(sys.argv[1], "user.note", b"kept")' "$MNT/hello.txt" ||
  fail "cannot set an extended attribute"

# A second mount at the same mount point is refused, with either form; the first goes on.
expect_failure "$MNT is already a mount point (fuse.vantufs from $DATA): unmount it first" \
  "$INSTALLED" serve "$DATA" "$MNT"
expect_failure "is already a mount point" "$INSTALLED" "$state" "$MNT" -f
status=0
"$INSTALLED" serve "$DATA" "$MNT" 2>/dev/null || status=$?
[[ $status == 1 ]] || fail "a stacked mount exited $status, expected 1"
[[ $(findmnt -n "$MNT" | wc -l) == 1 ]] || fail "a refused mount left a mount: $(findmnt "$MNT")"
[[ $(cat "$MNT/hello.txt") == hello ]] || fail "the first mount stopped serving"

# Asked for, the second mount goes over the first.
first=$VANTUFS_PID
"$INSTALLED" serve "$DATA" "$MNT" -o allow_stacking,logfile="$WORK/second.log" ||
  fail "allow_stacking did not mount: $(cat "$WORK/second.log")"
[[ $(findmnt -n "$MNT" | wc -l) == 2 ]] || fail "no second mount: $(findmnt "$MNT")"
fusermount3 -u "$MNT"
VANTUFS_PID=$first
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited $VANTUFS_STATUS"

# The next mount of the directory finds the helper's state again.
serve_volume "$INSTALLED"
[[ $(python3 -c 'import os, sys; print(os.getxattr(sys.argv[1], "user.note").decode())' \
  "$MNT/hello.txt") == kept ]] || fail "the extended attribute did not outlive the mount"
# A daemon that died leaves its mount behind, which a new mount names with the way out.
kill -KILL "$VANTUFS_PID"
wait_for_exit
expect_failure "$MNT is already a mount point (fuse.vantufs from $DATA): unmount it first (fusermount3 -u $MNT)" \
  "$INSTALLED" serve "$DATA" "$MNT" -f
unmount_volume

# What is refused before anything is started.
expect_failure "cannot mount $DATA at $DATA/docs, which lies inside it" \
  "$INSTALLED" serve "$DATA" "$DATA/docs" -f
expect_failure "cannot serve '$DATA/hello.txt': not a directory" \
  "$INSTALLED" serve "$DATA/hello.txt" "$MNT" -f
expect_failure "cannot use directory '$WORK/none'" "$INSTALLED" serve "$WORK/none" "$MNT" -f
mkdir -p "$WORK/moved/bin"
cp "$INSTALLED" "$WORK/moved/bin/"
expect_failure "the reference helper is not installed: no $WORK/moved/bin/../share/vantufs/helpers/directory-helper.js" \
  "$WORK/moved/bin/vantufs" serve "$DATA" "$MNT" -f
chmod 755 "$state"
mkdir -p "$WORK/other"
chown -R nobody "$state" 2>/dev/null && {
  expect_failure "belongs to another user" "$INSTALLED" serve "$DATA" "$MNT" -f
  chown -R "$(id -u)" "$state"
}

# The build tree's binary serves with its sources' helper, and makes the state directory private
# again.
serve_volume "$VANTUFS"
grep -q "helperPath=$HELPER$" "$LOG" || fail "the build's vantufs ran $(grep helperPath "$LOG" | tail -n 1)"
[[ $(stat -c %a "$state") == 700 ]] || fail "the state directory stayed $(stat -c %a "$state")"
unmount_volume

# XDG_STATE_HOME, when set, is the state home.
XDG_STATE_HOME=$WORK/xdg serve_volume "$INSTALLED"
unmount_volume
[[ -f $(echo "$WORK"/xdg/vantufs/served/data-*/mount-config.json) ]] ||
  fail "no state directory under XDG_STATE_HOME: $(find "$WORK/xdg" 2>&1)"

