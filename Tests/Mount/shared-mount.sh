#!/usr/bin/env bash
# A mount shared with -o allow_other: another user of the machine, made for the test and removed
# after it, may read what the mount shows as readable, but the kernel checks the modes and owners
# the mount shows, so that user can neither write, create, remove, rename nor chmod the daemon's
# files. Where the helper does not offer "mode", the mount warns that every file shows as
# readable by everyone.
source "$(dirname "$0")/lib.sh"
if [[ $(id -u) != 0 ]] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "SKIP: needs root, useradd and runuser"
  exit 77
fi

user=vantufs-e2e-$$
useradd --no-create-home --shell /bin/sh "$user" || fail "cannot make the user $user"
trap 'cleanup; userdel "$user" 2>/dev/null || true' EXIT
chmod 755 "$WORK"  # so that the user can reach the mount point

mkdir "$DATA/dir"
echo "root's" >"$DATA/file"
chmod 0644 "$DATA/file"
cp /usr/bin/id "$DATA/program"
write_config
mount_volume -o allow_other
# The warning, once and as a warning, only where it is true: without the helper's "mode" every
# file shows as 0644.
warnings=$(grep -c "every file shows as 0644 and is readable by every user" "$LOG" || true)
if offers mode; then
  [[ $warnings == 0 ]] || fail "a warning that every file is readable, though the mode shows"
else
  [[ $warnings == 1 ]] || fail "$warnings warnings that every file is readable by every user"
  grep -q "^vantufs: Host: warning: with allow_other every file shows as 0644" "$LOG" ||
    fail "the warning is not logged as a warning: $(grep 0644 "$LOG")"
fi

as_user() { runuser -u "$user" -- "$@"; }
[[ $(as_user cat "$MNT/file") == "root's" ]] || fail "the user cannot read a file shown 0644"
refused() {
  if as_user "$@" 2>/dev/null; then fail "the user could: $*"; fi
}
refused sh -c "echo changed >'$MNT/file'"
refused sh -c "echo new >'$MNT/planted'"
refused mkdir "$MNT/dir/sub"
refused rm -f "$MNT/file"
refused mv "$MNT/file" "$MNT/dir/moved"
refused chmod 4755 "$MNT/program"
refused chmod 0666 "$MNT/file"
[[ $(cat "$DATA/file") == "root's" && ! -e $DATA/planted && ! -e $DATA/dir/sub ]] ||
  fail "the user's attempts changed the served tree"
[[ $(stat -c %a "$DATA/program") == 755 ]] || fail "the program's mode changed to $(stat -c %a "$DATA/program")"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"

# A daemon says the warning on the terminal while it starts, and in its log, once each.
"$VANTUFS" "$RESOURCE" "$MNT" -o allow_other,logfile="$WORK/daemon.log" 2>"$WORK/terminal.txt" ||
  fail "the daemon did not start: $(cat "$WORK/terminal.txt")"
fusermount3 -u "$MNT"
expected=1
offers mode && expected=0
for file in "$WORK/terminal.txt" "$WORK/daemon.log"; do
  count=$(grep -c "Host: warning: with allow_other every file shows as 0644" "$file" || true)
  [[ $count == "$expected" ]] || fail "$file has the warning $count times, expected $expected"
done
echo PASS
