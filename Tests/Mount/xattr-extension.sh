#!/usr/bin/env bash
# A mount whose helper offers "xattr" has extended attributes: setfattr and getfattr, the create
# and replace flags, the size probe and a buffer too small, the 64 KiB bound, and cp
# --preserve=all, rsync -aX (twice: the second copies nothing) and tar --xattrs of a tree with
# attributes give what they give on a plain directory. Attributes follow a file across a rename,
# and go with its last name. The kernel's question before each write (security.capability) costs
# one request, not one a write. Told to offer nothing, the mount has no attributes, as before.
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"
write_config
command -v setfattr >/dev/null || { echo "SKIP: setfattr missing (apt-get install attr)"; exit 77; }

# A tree with attributes of every kind of value: text, binary, empty, and near the bound.
SOURCE=$WORK/source
mkdir -p "$SOURCE/dir/sub"
echo one >"$SOURCE/dir/file"
echo two >"$SOURCE/dir/sub/deep"
ln -s file "$SOURCE/dir/link"
setfattr -n user.comment -v "a note" "$SOURCE/dir/file"
setfattr -n user.binary -v 0x00ff0a0d "$SOURCE/dir/file"
setfattr -n user.empty "$SOURCE/dir/file"
setfattr -n user.large -v "0s$(head -c 3000 /dev/urandom | base64 -w0)" "$SOURCE/dir/sub/deep"
setfattr -n user.on-directory -v yes "$SOURCE/dir/sub"

# Every attribute below a directory as "file name=value" lines, values in hex, links not followed,
# sorted: neither listings nor attribute lists come in an order of their own.
attributes() {
  (cd "$1" && getfattr -R -h -d -m '^(user|trusted)\.' -e hex . 2>/dev/null) |
    awk '/^# file: / { file = substr($0, 9); next } /=/ { print file, $0 }' | LC_ALL=C sort
}
same_attributes() {
  diff <(attributes "$1") <(attributes "$2") || fail "$2: attributes differ from $1's"
}

# errno_of CALL PATH NAME [VALUE FLAGS]: the errno name one os.*xattr call fails with, or "ok".
errno_of() {
  python3 - "$@" <<'PY'
import errno, os, sys
call, path, name = sys.argv[1:4]
try:
    if call == "set":
        os.setxattr(path, name, sys.argv[4].encode(), int(sys.argv[5]))
    elif call == "get":
        os.getxattr(path, name)
    else:
        os.removexattr(path, name)
    print("ok")
except OSError as error:
    print(errno.errorcode[error.errno])
PY
}

# probe PATH NAME ROOM: getxattr(2) with a buffer of ROOM bytes: the length it answers, or the
# errno name.
probe() {
  python3 - "$@" <<'PY'
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
room = int(sys.argv[3])
buffer = ctypes.create_string_buffer(max(room, 1))
n = libc.getxattr(sys.argv[1].encode(), sys.argv[2].encode(), buffer if room else None, room)
print(errno.errorcode[ctypes.get_errno()] if n < 0 else n)
PY
}

mount_volume -o trace="$WORK/trace.txt"

# setfattr and getfattr, and each flag and bound, the same on the mount and the plain directory.
for d in "$PLAIN" "$MNT"; do
  echo data >"$d/f"
  mkdir "$d/d"
  setfattr -n user.a -v first "$d/f"
  setfattr -n user.a -v second "$d/f"
  setfattr -n user.b -v 0s3q2+7w== "$d/f"
  setfattr -n user.c -v gone "$d/f"
  setfattr -x user.c "$d/f"
  setfattr -n user.dir -v x "$d/d"
done
same_attributes "$PLAIN" "$MNT"
[[ $(getfattr --absolute-names --only-values -n user.a "$MNT/f") == second ]] || fail "getfattr of user.a"
for call in "set f user.a v 1" "set f user.new v 1" "set f user.a v 2" "set f user.new v 2" \
  "set f user.x v 3" "get f user.none" "remove f user.none" "set f user.big $(head -c 65537 /dev/zero | tr '\0' x) 0" \
  "set f nonamespace v 0" \
  "set f security.vantufs-test v 0"; do
  read -r what path name rest <<<"$call"
  # shellcheck disable=SC2086
  plain=$(errno_of "$what" "$PLAIN/$path" "$name" $rest)
  # shellcheck disable=SC2086
  mounted=$(errno_of "$what" "$MNT/$path" "$name" $rest)
  if [[ $name == security.* ]]; then
    # A plain directory as root keeps security. attributes; the helper serves none.
    [[ $mounted == EOPNOTSUPP || $mounted == ENOTSUP ]] || fail "$what $name on the mount: $mounted"
  else
    [[ $plain == "$mounted" ]] || fail "$what $name${rest:+ (${rest: -1})}: $mounted, plain gives $plain"
  fi
done
setfattr -n user.p -v 123456 "$MNT/f" "$PLAIN/f"
got=$(probe "$MNT/f" user.p 0)
[[ $got == 6 ]] || fail "the size probe answered $got, not the value's length"
[[ $(probe "$MNT/f" user.p 3) == ERANGE ]] || fail "a buffer too small was not ERANGE"
[[ $(probe "$MNT/f" user.p 6) == 6 ]] || fail "a buffer of the value's size did not get it"
same_attributes "$PLAIN" "$MNT"
# The bound itself (a plain ext4 directory keeps no value past its block size, so on the mount
# only).
[[ $(errno_of set "$MNT/f" user.max "$(head -c 65536 /dev/zero | tr '\0' x)" 0) == ok ]] ||
  fail "a 64 KiB value was refused"
[[ $(probe "$MNT/f" user.max 65536) == 65536 ]] || fail "a 64 KiB value did not come back"
setfattr -x user.max "$MNT/f"

# Programs that copy attributes, onto both.
for d in "$PLAIN" "$MNT"; do
  cp -r --preserve=all "$SOURCE" "$d/cp"
  rsync -aX "$SOURCE/" "$d/rsync/"
  mkdir "$d/tar"
  tar -C "$SOURCE" --xattrs -cf - . | tar -C "$d/tar" --xattrs --xattrs-include='user.*' -xf -
done
for copy in cp rsync tar; do same_attributes "$PLAIN/$copy" "$MNT/$copy"; done
same_attributes "$SOURCE" "$MNT/rsync"
changes=$(rsync -aXi "$SOURCE/" "$MNT/rsync/")
[[ -z $changes ]] || fail "a second rsync -aX copied again: $changes"

# A rename keeps the attributes; the last name's removal drops them from the helper's store.
mv "$MNT/f" "$MNT/renamed"
[[ $(getfattr --absolute-names --only-values -n user.p "$MNT/renamed") == 123456 ]] || fail "lost in a rename"
rm -r "$MNT"/*
[[ -z $(ls -A "$WORK/xattr") ]] || fail "the store kept attributes of removed files: $(ls "$WORK/xattr")"
touch "$MNT/new"
[[ -z $(getfattr -d "$MNT/new" 2>/dev/null) ]] || fail "a new file has attributes"

# One question about security.capability for many writes, not one each.
before=$(grep -c '"op":"getxattr"' "$WORK/trace.txt" || true)
for i in $(seq 20); do echo "$i" >>"$MNT/new"; done
after=$(grep -c '"op":"getxattr"' "$WORK/trace.txt" || true)
((after - before <= 1)) || fail "20 appends sent $((after - before)) getxattr requests"
unmount_volume

# Without the extension: no attributes, and no request for them.
: >"$WORK/trace-none.txt"
VANTU_HELPER_EXTENSIONS=none mount_volume -o trace="$WORK/trace-none.txt"
touch "$MNT/plain-file"
expect_failure "Operation not supported" setfattr -n user.a -v 1 "$MNT/plain-file"
expect_failure "Operation not supported" getfattr -n user.a "$MNT/plain-file"
! grep -q 'xattr"' "$WORK/trace-none.txt" || fail "a base-protocol mount sent attribute requests"
unmount_volume
echo PASS
