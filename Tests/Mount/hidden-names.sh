#!/usr/bin/env bash
# The hidden names that keep open files alive past unlink or replace never outlive their files:
# a directory whose last file was removed while open is removable right after the close, and two
# programs that rename directories under each other's open files, remove those files and replace
# others leave no hidden name behind once every descriptor is closed. Hidden names an earlier run
# left are logged once as listings meet them, and `vantufs clean-hidden` restores or removes them.
# VANTUFS_HIDDEN_SECONDS sets how long the two programs run (default 20).
source "$(dirname "$0")/lib.sh"
write_config
left=.vantufs-open-5-00000000000000aa
mkdir -p "$DATA/kept/.vantufs-aside-00000000000000bb/inside"
echo aside >"$DATA/kept/.vantufs-aside-00000000000000bb/inside/f"
echo open >"$DATA/$left"
# The names this run makes, not those the earlier one left.
own_hidden() { find "$DATA" -name '.vantufs-*' ! -name "$left" ! -path '*/.vantufs-aside-00*'; }
none_of_our_own() { [[ -z $(own_hidden) ]]; }
mount_volume
grep -q "left by an earlier run: /$left" "$LOG" || fail "the root's left hidden name is not logged"
ls "$MNT/kept" "$MNT/kept" >/dev/null
[[ $(grep -c "left by an earlier run: /kept/.vantufs-aside" "$LOG") == 1 ]] ||
  fail "the hidden name met in a listing is not logged once"
expect_failure "unmount it first" "$VANTUFS" clean-hidden "$RESOURCE"

# rmdir right after close(2) of a file removed while open: the kernel sends the release only
# after close has returned.
python3 - "$MNT" <<'PYTHON' || fail "rmdir right after the close of a removed open file"
import os, sys, time
os.chdir(sys.argv[1])
refused = 0
for n in range(300):
    os.mkdir("d")
    fd = os.open("d/f", os.O_RDWR | os.O_CREAT, 0o644)
    os.write(fd, b"bytes")
    os.unlink("d/f")
    os.close(fd)
    try:
        os.rmdir("d")
    except OSError as error:
        refused += 1
        print("round %d: rmdir: %s" % (n, error), file=sys.stderr)
        for wait in range(100):
            try:
                os.rmdir("d")
                break
            except OSError:
                time.sleep(0.05)
        else:
            sys.exit("d stays for good")
if refused:
    sys.exit("rmdir refused %d of 300 times" % refused)
PYTHON

# A directory whose removed file is still open is removable too, as on a local file system, and
# the file stays readable through its descriptor.
python3 - "$MNT" <<'PYTHON' || fail "rmdir of a directory whose removed file is open"
import os, sys
os.chdir(sys.argv[1])
os.makedirs("outer/inner")
fd = os.open("outer/inner/f", os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"still here")
os.unlink("outer/inner/f")
os.rmdir("outer/inner")
os.rmdir("outer")
assert os.pread(fd, 100, 0) == b"still here", "the open file lost its bytes"
os.close(fd)
PYTHON
eventually none_of_our_own || fail "left behind: $(own_hidden)"

# Two programs in one directory, each round: make a/b, open a/b/f, rename a to c while f is
# open, remove c/b/f, replace an open y with x, close everything and clear up. Failures of a
# step because the other program got there first are part of the game.
churn() {
  python3 - "$MNT/shared" "$1" <<'PYTHON'
import os, random, sys, time
os.chdir(sys.argv[1])
random.seed(sys.argv[2])
end = time.time() + float(sys.argv[2].split(":")[1])
def attempt(step, *arguments):
    try:
        return step(*arguments)
    except OSError:
        return None
rounds = 0
while time.time() < end:
    rounds += 1
    held = []
    attempt(os.makedirs, "a/b")
    fd = attempt(os.open, "a/b/f", os.O_RDWR | os.O_CREAT, 0o644)
    if fd is not None:
        held.append(fd)
        attempt(os.write, fd, b"f of round %d" % rounds)
    attempt(os.rename, "a", "c")
    attempt(os.unlink, "c/b/f")
    with open("x", "w") as f: f.write("x")
    y = attempt(os.open, "y", os.O_RDWR | os.O_CREAT, 0o644)
    if y is not None: held.append(y)
    attempt(os.rename, "x", "y")
    if random.random() < 0.5: attempt(os.rename, "c", "a")
    for fd in held: os.close(fd)
    for path in ("a/b/f", "c/b/f"): attempt(os.unlink, path)
    for path in ("a/b", "c/b", "a", "c"): attempt(os.rmdir, path)
print(rounds)
PYTHON
}
seconds=${VANTUFS_HIDDEN_SECONDS:-20}
mkdir "$MNT/shared"
churn "one:$seconds" >"$WORK/one.out" &
first=$!
churn "two:$seconds" >"$WORK/two.out" &
second=$!
wait "$first" || fail "the first program failed"
wait "$second" || fail "the second program failed"
measure "rounds: $(cat "$WORK/one.out") and $(cat "$WORK/two.out") in $seconds s"

# Every descriptor is closed: once the kernel's releases are through, the served tree holds what
# the mount shows and nothing more.
hidden_count() { own_hidden | wc -l; }
eventually none_of_our_own || true
measure "hidden names left: $(hidden_count)"
diff <(tree_shape "$DATA/shared") <(tree_shape "$MNT/shared") ||
  fail "the served tree differs from the mount's"
none_of_our_own || fail "left behind: $(hidden_count) hidden names"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"

# What the earlier run left, once unmounted: restored under a visible name, or removed.
echo "${left#.}" >"$DATA/${left#.}"
expect_failure "exists already" "$VANTUFS" clean-hidden "$RESOURCE" --restore
rm "$DATA/${left#.}"
"$VANTUFS" clean-hidden "$RESOURCE" --restore >/dev/null 2>&1 || fail "clean-hidden --restore failed"
[[ $(cat "$DATA/${left#.}") == open ]] || fail "the restored file lost its bytes"
[[ $(cat "$DATA/kept/vantufs-aside-00000000000000bb/inside/f") == aside ]] ||
  fail "the restored directory lost its contents"
mv "$DATA/kept/vantufs-aside-00000000000000bb" "$DATA/kept/.vantufs-aside-00000000000000bb"
"$VANTUFS" clean-hidden "$RESOURCE" >/dev/null 2>&1 || fail "clean-hidden failed"
[[ -z $(find "$DATA" -name '.vantufs-*') && -e $DATA/${left#.} ]] ||
  fail "clean-hidden left $(find "$DATA" -name '.vantufs-*') or removed a visible name"
echo PASS
