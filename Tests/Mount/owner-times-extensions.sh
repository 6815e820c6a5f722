#!/usr/bin/env bash
# Owners and times as on a local disk, with a helper that offers "owner" and "times" run as root:
# chown, and tar x, cp -a and rsync -a of a tree owned by other users with set access times, give
# the owners, groups and times a plain directory gets; touch -a, find -amin and make behave as
# there; chmod, chown, link, rename, writes, truncates, utimes and reads move the three times as
# there; the mount point shows the served directory's own times and owner. On a shared mount a
# test user reads back, chmods and removes their own 0600 files and cannot touch root's, and links,
# times, sticky renames and groups are answered as on a plain directory. Without
# the extensions, chown to another owner fails as before and the access time is the mtime.
source "$(dirname "$0")/lib.sh"
if [[ $(id -u) != 0 ]] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null ||
  ! command -v rsync >/dev/null; then
  echo "SKIP: needs root, useradd, runuser and rsync"
  exit 77
fi

user=vantufs-e2e-$$
useradd --no-create-home --shell /bin/sh "$user" || fail "cannot make the user $user"
trap 'cleanup; userdel "$user" 2>/dev/null || true' EXIT
chmod 755 "$WORK" "$DATA"  # so that the user can reach the mount point
uid=$(id -u "$user")

# A tree of three owners, with a link owned by a fourth and times set apart.
SRC=$WORK/src
mkdir -p "$SRC/d/sub"
echo one >"$SRC/d/a"
echo two >"$SRC/d/sub/b"
ln -s a "$SRC/d/ln"
chown 1000:1000 "$SRC/d" "$SRC/d/a"
chown 1001:1002 "$SRC/d/sub" "$SRC/d/sub/b"
chown -h 1003:1003 "$SRC/d/ln"
chmod 2750 "$SRC/d/sub"
touch -a -d '2018-01-01 00:00:00' "$SRC/d/a" "$SRC/d/sub/b"
touch -m -d '2019-06-01 12:00:00' "$SRC/d/a" "$SRC/d/sub/b"
tar -C "$SRC" -cf "$WORK/tree.tar" d

# owners DIR: each name under DIR with its owner, group and mode (and its times when asked).
owners() { (cd "$1" && find . -mindepth 1 -printf '%p %U %G %m\n' | sort); }
# Directories' times are left out: programs set them after filling them, at moments that differ.
owners_and_times() { (cd "$1" && find . -type f -printf '%p %U %G %m %T@\n' | sort); }
# Access times where the copy keeps them (cp -a; tar and rsync set them to the time of the copy).
access_times() { (cd "$1/cp" && find . -type f -printf '%p %A@\n' | sort); }

write_config
mount_volume
if offers owner && offers times && offers symlink; then
  for target in "$PLAIN" "$MNT"; do
    tar -C "$target" -xpf "$WORK/tree.tar" || fail "tar x into $target failed"
    mkdir "$target/cp" "$target/rsync"
    cp -a "$SRC/d" "$target/cp/" || fail "cp -a into $target failed"
    rsync -a "$SRC/d" "$target/rsync/" || fail "rsync -a into $target failed ($?)"
  done
  diff <(owners_and_times "$PLAIN") <(owners_and_times "$MNT") ||
    fail "owners, modes or times on the mount differ from the plain directory's"
  diff <(access_times "$PLAIN") <(access_times "$MNT") || fail "cp -a kept other access times"
  diff <(owners "$PLAIN") <(owners "$MNT") || fail "the links' owners differ"
  # rsync -a a second time finds nothing to copy.
  [[ -z $(rsync -ai "$SRC/d" "$MNT/rsync/") ]] || fail "a second rsync -a copied again"
  chown 1005:1006 "$MNT/d/a"
  [[ $(stat -c '%u %g' "$DATA/d/a") == '1005 1006' ]] || fail "chown did not reach the tree"
  chown -h 1007 "$MNT/d/ln"
  [[ $(stat -c %u "$DATA/d/ln") == 1007 && $(stat -c %u "$DATA/d/a") == 1005 ]] ||
    fail "chown -h of the link changed the wrong item"
elif ! offers owner; then
  echo x >"$MNT/g"
  chown 1005 "$DATA/g"
  [[ $(stat -c %u "$MNT/g") == 0 ]] || fail "without owner the mount shows $(stat -c %u "$MNT/g")"
  expect_failure "Operation not permitted" chown 1005 "$MNT/g"
  chown 0:0 "$MNT/g" || fail "chown to the owner shown failed"
  rm "$MNT/g"
fi

# The access time alone; find and make by the times.
for target in "$PLAIN" "$MNT"; do
  echo x >"$target/f"
  touch -m -d '2020-01-01 00:00:00' "$target/f"
  touch -a -d '2018-01-01 00:00:00' "$target/f"
done
if offers times; then
  [[ $(stat -c %X "$MNT/f") == $(stat -c %X "$PLAIN/f") ]] ||
    fail "touch -a: atime $(stat -c %X "$MNT/f"), plain $(stat -c %X "$PLAIN/f")"
  [[ $(stat -c %Y "$MNT/f") == $(stat -c %Y "$PLAIN/f") ]] || fail "touch -a changed the mtime"
  [[ -z $(find "$MNT/f" -amin -60) && -n $(find "$MNT/f" -amin +60) ]] || fail "find -amin"
  [[ $(stat -c %Y "$MNT") == $(stat -c %Y "$DATA") && $(stat -c %u "$MNT") == $(stat -c %u "$DATA") ]] ||
    fail "the mount point shows $(stat -c '%Y %u' "$MNT"), the tree $(stat -c '%Y %u' "$DATA")"
  # Which changes move the change time (and which of the other two times move with them), as
  # stat shows it straight after each, cached attributes and all.
  for target in "$PLAIN" "$MNT"; do
    python3 - "$target" >"$target.ctimes" <<'EOF' || fail "the change times in $target"
import os, sys, time
os.chdir(sys.argv[1])
with open("c", "w") as f:
    f.write("0123456789")
def moved(label, change, name="c", new_name=None):
    before = os.lstat(name)
    time.sleep(0.02)
    change()
    after = os.lstat(new_name or name)
    def mark(which):
        key = "st_%stime_ns" % which
        return which + ("+" if getattr(after, key) > getattr(before, key) else "=")
    print(label, *(mark(which) for which in "amc"))
def read():
    with open("c") as f:
        f.read()
def append():
    with open("c", "a") as f:
        f.write("x")
moved("chmod", lambda: os.chmod("c", 0o600))
moved("chown", lambda: os.chown("c", 1000, 1000))
moved("link", lambda: os.link("c", "c2"))
moved("unlink of the other name", lambda: os.unlink("c2"))
moved("rename", lambda: os.rename("c", "c3"), "c", "c3")
os.rename("c3", "c")
moved("write", append)
moved("truncate", lambda: os.truncate("c", 3))
moved("utimes", lambda: os.utime("c", ns=(10**18, 10**18)))
os.utime("c", ns=(1, 2))  # an access time before the modification time: reading sets it
moved("read", read)
moved("chmod of the directory", lambda: os.chmod(".", 0o755), ".")
moved("a name made in it", lambda: open("new", "w").close(), ".")
EOF
  done
  diff "$PLAIN.ctimes" "$MNT.ctimes" || fail "the times moved otherwise than on the plain directory"
else
  [[ $(stat -c %X "$MNT/f") == $(stat -c %Y "$MNT/f") ]] || fail "without times atime is not the mtime"
  [[ $(stat -c %Y "$MNT") == 0 ]] || fail "without the extensions the mount point shows a date"
fi
for target in "$PLAIN" "$MNT"; do
  printf 'out: in\n\tcp in out\n' >"$target/Makefile"
  echo 1 >"$target/in"
  touch -d '2020-01-01' "$target/in"
  make -s -C "$target" >/dev/null
  touch -d '2020-01-02' "$target/out"
  [[ -z $(make -s -C "$target" -q || echo stale) ]] || fail "make in $target rebuilds an up-to-date target"
  touch -d '2020-01-03' "$target/in"
  make -s -C "$target" -q && fail "make in $target misses a newer source"
done
unmount_volume

# Shared: the user's own files are theirs, root's stay out of reach.
mkdir -m 1777 "$DATA/pub"
echo "root's" >"$DATA/pub/secret"
chmod 600 "$DATA/pub/secret"
mount_volume -o allow_other
as_user() { runuser -u "$user" -- "$@"; }
if offers owner; then
  as_user sh -c "umask 077; echo mine >'$MNT/pub/mine'" || fail "the user cannot create a file"
  [[ $(stat -c '%u %a' "$DATA/pub/mine") == "$uid 600" ]] ||
    fail "the user's file is $(stat -c '%u %a' "$DATA/pub/mine") in the tree"
  [[ $(as_user cat "$MNT/pub/mine") == mine ]] || fail "the user cannot read back their own file"
  as_user chmod 640 "$MNT/pub/mine" || fail "the user cannot chmod their own file"
  [[ $(stat -c %a "$DATA/pub/mine") == 640 ]] || fail "the user's chmod did not land"
  as_user mkdir "$MNT/pub/dir" || fail "the user cannot make a directory"
  [[ $(stat -c %u "$DATA/pub/dir") == "$uid" ]] || fail "the user's directory is not theirs"
  as_user rm -r "$MNT/pub/mine" "$MNT/pub/dir" || fail "the user cannot remove their own files"
fi
# Without "mode" every file shows as 0644: the shared-mount test covers that.
offers mode || exit 0
if as_user cat "$MNT/pub/secret" 2>/dev/null; then fail "the user read root's 0600 file"; fi
if as_user rm -f "$MNT/pub/secret" 2>/dev/null; then fail "the user removed root's file"; fi
if as_user chmod 644 "$MNT/pub/secret" 2>/dev/null; then fail "the user chmodded root's file"; fi
if as_user chown "$user" "$MNT/pub/secret" 2>/dev/null; then fail "the user took root's file"; fi
[[ -e $DATA/pub/secret && $(stat -c '%u %a' "$DATA/pub/secret") == '0 600' ]] ||
  fail "root's file changed"
# What else the user may and may not do to root's files, and to their own, answered as on a plain
# directory: a hard link to root's file (which no helper gives to the user who makes it), times,
# a rename out of a sticky directory, another group, and a write that drops the set-user-id bit.
if offers owner && offers link; then
  for target in "$PLAIN" "$MNT"; do
    [[ $target == "$PLAIN" ]] && mkdir -m 1777 "$PLAIN/pub" && echo "root's" >"$PLAIN/pub/secret" &&
      chmod 600 "$PLAIN/pub/secret"
    echo "everyone's" >"$target/pub/open" && chmod 666 "$target/pub/open"
    as_user python3 - "$target/pub" >"$target.user" <<'EOF' || fail "the user's calls in $target"
import errno, os, sys
os.chdir(sys.argv[1])
def answer(label, call, *arguments, **options):
    try:
        call(*arguments, **options)
        print(label, "ok")
    except OSError as error:
        print(label, errno.errorcode[error.errno])
answer("link root's 0600 file", os.link, "secret", "secret-too")
answer("link root's 0666 file", os.link, "open", "open-too")
answer("set the times of root's 0666 file", os.utime, "open", ns=(1, 2))
answer("set the times of root's 0666 file to now", os.utime, "open")
answer("set the times of root's 0600 file to now", os.utime, "secret")
answer("rename root's file in a sticky directory", os.rename, "secret", "moved")
with open("mine", "w") as f:
    f.write("mine")
answer("chown to root's group", os.chown, "mine", -1, 0)
os.chmod("mine", 0o4755)
with open("mine", "a") as f:
    f.write("more")
print("after a write", oct(os.stat("mine").st_mode), "owner", os.stat("open-too").st_uid)
EOF
  done
  diff "$PLAIN.user" "$MNT.user" || fail "the user's calls were answered otherwise than on the plain directory"
fi
unmount_volume
