#!/usr/bin/env bash
# Renames over existing items, on the mount and on a plain directory: a file over a file and a
# directory over an empty directory replace the item in the way, a directory over one that is not
# empty fails, and a rename that fails (its source is gone from the served tree) keeps the item it
# would have replaced. Run with the reference helper, whose rename replaces, and with one whose
# rename never replaces, which the mount works around; no hidden name is left behind either way.
source "$(dirname "$0")/lib.sh"

# try_rename FROM TO: prints "ok" or the errno name of the failed rename(2).
try_rename() {
  python3 -c '
import errno, os, sys
try:
    os.rename(sys.argv[1], sys.argv[2])
    print("ok")
except OSError as error:
    print(errno.errorcode[error.errno])' "$1" "$2"
}

# workload TREE BACKING: TREE is where programs work, BACKING the directory that holds its files.
workload() {
  local tree=$1 backing=$2
  echo a >"$tree/src"
  echo b >"$tree/dst"
  echo "file over file: $(try_rename "$tree/src" "$tree/dst")"
  mkdir "$tree/d1" "$tree/d2"
  echo f >"$tree/d1/f"
  echo "directory over empty directory: $(try_rename "$tree/d1" "$tree/d2")"
  mkdir "$tree/e1" "$tree/e2"
  echo g >"$tree/e2/g"
  echo "directory over full directory: $(try_rename "$tree/e1" "$tree/e2")"
  # The source vanishes behind the mount's back while the kernel still knows both names.
  echo gone >"$tree/gone"
  echo kept >"$tree/over"
  ls "$tree/gone" "$tree/over" >/dev/null
  rm "$backing/gone"
  echo "vanished source over file: $(try_rename "$tree/gone" "$tree/over")"
}

check() {
  local label=$1 expected actual
  mkdir "$PLAIN/$label" "$MNT/$label"
  expected=$(workload "$PLAIN/$label" "$PLAIN/$label")
  actual=$(workload "$MNT/$label" "$DATA/$label")
  diff <(echo "$expected") <(echo "$actual") || fail "$label: renames answered differently"
  [[ $(cat "$MNT/$label/over") == kept ]] || fail "$label: the failed rename lost its over-item"
  [[ $(cat "$DATA/$label/over") == kept ]] || fail "$label: the failed rename lost its over-item"
  local hidden
  hidden=$(find "$DATA" -name '.vantufs-aside-*')
  [[ -z $hidden ]] || fail "$label: left behind: $hidden"
  compare_trees
}

write_config
mount_volume
check replacing-helper
unmount_volume

export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/no-replace-helper.js"
mount_volume
check non-replacing-helper
echo "PASS"
