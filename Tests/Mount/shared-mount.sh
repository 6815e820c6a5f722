#!/usr/bin/env bash
# A mount shared with -o allow_other: another user of the machine, made for the test and removed
# after it, may read what the mount shows as readable, but the kernel checks the modes and owners
# the mount shows, so that user can neither write, create, remove, rename nor chmod the daemon's
# files, and a write of theirs takes a file's set-id bits away. Where the helper does not offer
# "mode", the mount warns that every file shows as readable by everyone.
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

# A write by a user without the privilege to keep them takes the set-user-id bit and the
# set-group-id bit (of a group-executable file) away, as on a local disk; the owner's own (root's)
# writes keep them. Whether the mode was set behind the mount or through it.
if offers mode; then
  for how in served mounted; do
    printf 'x' >"$DATA/shared-$how"
    if [[ $how == served ]]; then chmod 6777 "$DATA/shared-$how"; else chmod 6777 "$MNT/shared-$how"; fi
    printf 'r' >>"$MNT/shared-$how"
    [[ $(stat -c %a "$MNT/shared-$how") == 6777 ]] || fail "root's write took the set-id bits ($how)"
    as_user sh -c "printf 'u' >>'$MNT/shared-$how'" || fail "the user cannot write a 6777 file ($how)"
    [[ $(stat -c %a "$MNT/shared-$how") == 777 && $(stat -c %a "$DATA/shared-$how") == 777 ]] ||
      fail "the user's write kept the set-id bits ($how): $(stat -c %a "$MNT/shared-$how")" \
        "on the mount, $(stat -c %a "$DATA/shared-$how") served"
    [[ $(cat "$DATA/shared-$how") == xru ]] || fail "the writes to shared-$how were not all kept"
  done
  # Root without CAP_FSETID may not keep them either.
  chmod 6777 "$MNT/shared-mounted"
  setpriv --bounding-set -fsetid --inh-caps -fsetid sh -c "printf 'c' >>'$MNT/shared-mounted'" ||
    fail "root without CAP_FSETID cannot write"
  [[ $(stat -c %a "$MNT/shared-mounted") == 777 ]] ||
    fail "a write by root without CAP_FSETID kept the set-id bits"
fi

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
