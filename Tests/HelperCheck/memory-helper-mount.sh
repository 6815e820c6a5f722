#!/usr/bin/env bash
# The example memory helper mounted: everyday programs (mkdir -p, echo >, cat, ls -l, mv, rm -r,
# cp of a 5 MiB file compared with cmp) do the same on the mount as on a plain directory.
# Arguments: the vantufs binary and the memory helper.
source "$(dirname "$0")/../Mount/lib.sh"
write_config
mount_volume

head -c $((5 * 1024 * 1024)) /dev/urandom >"$WORK/random.bin"
work() {
  local d=$1
  mkdir -p "$d/a/b/c"
  echo hello >"$d/a/b/c/greeting"
  echo more >>"$d/a/b/c/greeting"
  cat "$d/a/b/c/greeting" >"$d/a/copy-by-cat"
  cp "$WORK/random.bin" "$d/a/random.bin"
  cmp "$WORK/random.bin" "$d/a/random.bin" || fail "cp of 5 MiB into $d differs"
  mv "$d/a/b/c/greeting" "$d/a/greeting"
  mv "$d/a/b" "$d/moved-b"
  echo over >"$d/a/over"
  mv "$d/a/copy-by-cat" "$d/a/over"
  mkdir -p "$d/gone/x/y"
  echo z >"$d/gone/x/y/z"
  rm -r "$d/gone"
}
work "$PLAIN"
work "$MNT"
compare_trees
[[ $(cat "$MNT/a/greeting") == $'hello\nmore' ]] || fail "cat shows '$(cat "$MNT/a/greeting")'"
cp "$MNT/a/random.bin" "$WORK/back.bin"
cmp "$WORK/random.bin" "$WORK/back.bin" || fail "cp of 5 MiB out of the mount differs"
# ls -l: the same names, types and sizes as on the plain directory.
ls_shape() { ls -l "$1" | awk 'NR > 1 { print substr($1, 1, 1), ($1 ~ /^d/ ? "-" : $5), $NF }'; }
diff <(ls_shape "$PLAIN/a") <(ls_shape "$MNT/a") || fail "ls -l differs"
rm -r "$MNT/a" "$MNT/moved-b"
[[ -z $(ls -A "$MNT") ]] || fail "rm -r left: $(ls -A "$MNT")"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "memory helper mount: all cases passed"
