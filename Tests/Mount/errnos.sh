#!/usr/bin/env bash
# A helper's failure codes as programs on the mount see them. Through a fault-injecting helper:
# every Darwin errno name sent for a lookup reaches stat(2) as the Linux errno of that name (EIO
# for names Linux lacks, ENODATA for ENOATTR), and every other word as EIO. Through the
# reference helper, real conditions in the served tree: a full small file system (ENOSPC), a
# rename across a file system boundary (EXDEV, which mv turns into a copy), a backing path of
# 4,096 bytes (ENAMETOOLONG) and a size past the backing file system's largest (EFBIG).
source "$(dirname "$0")/lib.sh"

# File systems mounted inside the served tree come off before the tree is removed.
INNER_MOUNTS=()
cleanup_errnos() {
  unmount_volume || true
  local inner
  for inner in "${INNER_MOUNTS[@]}"; do umount "$inner" 2>/dev/null || umount -l "$inner"; done
  cleanup
}
trap cleanup_errnos EXIT

export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_FAULTS=action=fail-as-named
write_config "$HERE/fault-proxy.js"
echo plain >"$DATA/plain"
echo never >"$DATA/file"
if [[ $(id -u) == 0 ]]; then
  mkdir "$DATA/small" "$DATA/other"
  mount -t tmpfs -o size=64k vantufs-e2e-small "$DATA/small" && INNER_MOUNTS+=("$DATA/small")
  mount -t tmpfs -o size=1m vantufs-e2e-other "$DATA/other" && INNER_MOUNTS+=("$DATA/other")
fi
mount_volume

# Darwin's errno names, written out from its <sys/errno.h> rather than taken from the code under
# test. Python's errno module knows Linux's names, so it gives the number each one must become.
python3 - "$MNT" <<'PYTHON' || fail "codes sent by the helper reached stat(2) as other errors"
import ctypes, errno, os, sys

darwin_names = """
EPERM ENOENT ESRCH EINTR EIO ENXIO E2BIG ENOEXEC EBADF ECHILD EDEADLK ENOMEM EACCES EFAULT
ENOTBLK EBUSY EEXIST EXDEV ENODEV ENOTDIR EISDIR EINVAL ENFILE EMFILE ENOTTY ETXTBSY EFBIG
ENOSPC ESPIPE EROFS EMLINK EPIPE EDOM ERANGE EAGAIN EWOULDBLOCK EINPROGRESS EALREADY ENOTSOCK
EDESTADDRREQ EMSGSIZE EPROTOTYPE ENOPROTOOPT EPROTONOSUPPORT ESOCKTNOSUPPORT ENOTSUP
EPFNOSUPPORT EAFNOSUPPORT EADDRINUSE EADDRNOTAVAIL ENETDOWN ENETUNREACH ENETRESET ECONNABORTED
ECONNRESET ENOBUFS EISCONN ENOTCONN ESHUTDOWN ETOOMANYREFS ETIMEDOUT ECONNREFUSED ELOOP
ENAMETOOLONG EHOSTDOWN EHOSTUNREACH ENOTEMPTY EPROCLIM EUSERS EDQUOT ESTALE EREMOTE EBADRPC
ERPCMISMATCH EPROGUNAVAIL EPROGMISMATCH EPROCUNAVAIL ENOLCK ENOSYS EFTYPE EAUTH ENEEDAUTH
EPWROFF EDEVERR EOVERFLOW EBADEXEC EBADARCH ESHLIBVERS EBADMACHO ECANCELED EIDRM ENOMSG EILSEQ
ENOATTR EBADMSG EMULTIHOP ENODATA ENOLINK ENOSR ENOSTR EPROTO ETIME EOPNOTSUPP ENOPOLICY
ENOTRECOVERABLE EOWNERDEAD EQFULL
""".split()

def expected(name):
    if name == "ENOATTR":
        return errno.ENODATA
    if name == "ENOSYS":  # see below
        return errno.EOPNOTSUPP
    # A Darwin name Linux lacks, a Linux name Darwin lacks, or no name at all.
    return getattr(errno, name, errno.EIO) if name in darwin_names else errno.EIO

linux_only = [name for name in dir(errno) if name.startswith("E") and name not in darwin_names]
other_words = ["Enoent", "ENOENT ", "ENOENTX", "EUNKNOWN", "E"]

# stat(2) called directly: os.stat would retry an EINTR for ever.
libc = ctypes.CDLL(None, use_errno=True)
libc.stat.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
buffer = ctypes.create_string_buffer(512)
wrong = []
for name in darwin_names + linux_only + other_words:
    ctypes.set_errno(0)
    result = libc.stat(os.path.join(sys.argv[1], name).encode(), buffer)
    seen = ctypes.get_errno()
    if result == 0 or seen != expected(name):
        wrong.append(f"{name!r}: {errno.errorcode.get(seen, seen) if result else 'success'}, "
                     f"expected {errno.errorcode[expected(name)]}")
print(f"{len(darwin_names)} Darwin names, {len(linux_only)} Linux-only names and "
      f"{len(other_words)} other words checked")
if wrong:
    print("\n".join(wrong), file=sys.stderr)
    sys.exit(1)
PYTHON

# A helper that does not implement an operation says ENOSYS. In a FUSE reply that would tell the
# kernel never to send such a request again: later opens would be granted without asking the
# helper, and fsync would report success without a flush. The program hears "Operation not
# supported" instead, and the next request still reaches the helper.
echo open-me >"$DATA/open=ENOSYS"
echo refused >"$DATA/open=EACCES"
expect_failure "Operation not supported" cat "$MNT/open=ENOSYS"
expect_failure "Permission denied" python3 -c 'import os, sys; os.open(sys.argv[1], os.O_RDONLY)' \
  "$MNT/open=EACCES"
[[ $(cat "$MNT/plain") == plain ]] || fail "after an open refused with ENOSYS, reads fail"
python3 - "$MNT/flush=ENOSYS" <<'PYTHON' || fail "fsync with a helper that cannot flush"
import errno, os, sys

descriptor = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT)
os.write(descriptor, b"unflushed")
for attempt in ("first", "second"):
    try:
        os.fsync(descriptor)
        sys.exit(f"the {attempt} fsync succeeded")
    except OSError as error:
        if error.errno != errno.EOPNOTSUPP:
            sys.exit(f"the {attempt} fsync: {error}")
os.close(descriptor)
PYTHON

if ((${#INNER_MOUNTS[@]} == 2)); then
  # A full file system: the writer hears ENOSPC, not EIO.
  expect_failure "No space left on device" dd if=/dev/zero of="$MNT/small/fill" bs=4k count=64
  # rename(2) across a boundary fails with EXDEV, so mv copies and removes instead.
  echo across >"$MNT/moved"
  mv "$MNT/moved" "$MNT/other/moved" || fail "mv across a file system boundary failed"
  [[ $(cat "$DATA/other/moved") == across && ! -e $DATA/moved ]] ||
    fail "mv across a file system boundary did not move the file"
  expect_failure "Invalid cross-device link" python3 -c \
    'import os, sys; os.rename(sys.argv[1], sys.argv[2])' "$MNT/file" "$MNT/other/file"
else
  echo "SKIP: ENOSPC and EXDEV need root to mount small file systems in the served tree"
fi

# Directories nested on the mount until their backing path reaches 4,096 bytes: every level
# short of that is made, and the first that reaches it fails with ENAMETOOLONG.
python3 - "$MNT" "$DATA" <<'PYTHON' || fail "a backing path of 4,096 bytes did not give ENAMETOOLONG"
import errno, os, sys

mount, data = sys.argv[1], sys.argv[2]
name = "n" * 250
backing = len(data)
directory = os.open(mount, os.O_DIRECTORY)
while True:
    backing += 1 + len(name)
    try:
        os.mkdir(name, dir_fd=directory)
    except OSError as error:
        if error.errno != errno.ENAMETOOLONG or backing < 4096:
            sys.exit(f"mkdir at backing length {backing}: {error}")
        break
    if backing >= 4096:
        sys.exit(f"mkdir at backing length {backing} succeeded")
    directory = os.open(name, os.O_DIRECTORY, dir_fd=directory)
PYTHON

# ext4 holds files of at most 16 TiB; a larger size is EFBIG, which truncate reports.
if [[ $(stat -f -c %T "$DATA") == ext2/ext3 ]]; then
  : >"$MNT/big"
  expect_failure "File too large" truncate -s 17T "$MNT/big"
else
  echo "SKIP: EFBIG needs a served tree on ext4"
fi

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
