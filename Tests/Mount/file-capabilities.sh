#!/usr/bin/env bash
# A file's capabilities (security.capability, served here by a helper that keeps "security."
# attributes) go with a write to it, whatever the descriptor and whoever writes, as on a local
# disk: a program changed by a write keeps no privilege it was given.
source "$(dirname "$0")/lib.sh"
offers xattr || { echo "SKIP: the helper offers no xattr"; exit 77; }
[[ $(id -u) == 0 ]] || { echo "SKIP: setting capabilities needs root"; exit 77; }
export VANTU_TEST_REAL_HELPER=$HELPER
export VANTU_HELPER_EXTENSIONS=${VANTU_HELPER_EXTENSIONS:-truncate,space,mode,symlink,exclusive,open-record,nanoseconds,link,owner,times,xattr,setattr}
VANTU_HELPER_EXTENSIONS=${VANTU_HELPER_EXTENSIONS//binary-data/}
VANTU_HELPER_EXTENSIONS=${VANTU_HELPER_EXTENSIONS//concurrent/}
write_config "$HERE/security-xattr-helper.js"
mount_volume
python3 - "$MNT" <<'PYTHON' || fail "capabilities kept through a write"
import errno, os, struct, sys
mount = sys.argv[1]
# Version 2 capabilities: cap_net_raw, permitted and effective.
raw = struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0)
for name, flags in (("write-only", os.O_WRONLY), ("appending", os.O_WRONLY | os.O_APPEND),
                    ("read-write", os.O_RDWR)):
    path = os.path.join(mount, name)
    with open(path, "wb") as f:
        f.write(b"program")
    os.setxattr(path, "security.capability", raw)
    assert os.getxattr(path, "security.capability") == raw, name
    fd = os.open(path, flags)
    os.write(fd, b"!")
    os.close(fd)
    try:
        os.getxattr(path, "security.capability")
        sys.exit(f"{name}: a write kept the file's capabilities")
    except OSError as error:
        assert error.errno == errno.ENODATA, (name, error)
PYTHON
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
echo PASS
