#!/usr/bin/env bash
# Many requests in flight, answered out of order: through the fault proxy, which swaps answers
# that are in flight together and holds back reads and one file's answers (others go on), real
# programs (cp -r, tar, cat, ls -lR, several at once) give on the mount what they give on a plain
# directory. An answer given twice fails the requests after it with EIO, says so in the log, and
# hangs nothing. Skipped where the helper does not offer "concurrent".
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"

# What the helper itself answers to the ping, with no proxy between.
ping=$(printf '{"op":"ping","id":"1"}\n' |
  VANTU_REPO_ROOT=$DATA VANTU_HOME=$WORK VANTU_DRIVE_ID=e2e timeout 30 node "$HELPER" | head -n 1)
offered() {
  node -e '
    const result = JSON.parse(process.argv[1]).result ?? {};
    const ok = (result.extensions ?? []).includes("concurrent") &&
      Number.isInteger(result.concurrency) && result.concurrency >= 2;
    process.exit(ok ? 0 : 1);' "$ping"
}
if ! offered; then
  echo "SKIP: the helper does not offer \"concurrent\" with a \"concurrency\" of 2 or more" \
    "(its ping answered: $ping)"
  exit 77
fi

export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/fault-proxy.js"

# A source tree with files from empty to several reads long, in a few levels.
SOURCE=$WORK/source
mkdir -p "$SOURCE"/{a,b/c,b/d,slow}
for dir in a b/c b/d slow; do
  for size in 0 1 4095 4096 70000 300000; do
    head -c "$size" /dev/urandom >"$SOURCE/$dir/file-$size"
  done
done
for ((i = 0; i < 16; i++)); do echo "small $i" >"$SOURCE/a/small-$i"; done

# Answers in flight together swap places; every read waits 20 ms and everything on one file
# 300 ms, while the answers around them go on.
export VANTU_TEST_FAULTS="action=reorder ms=5; op=read action=delay ms=20;
  path=/one/slow/file-70000 action=delay ms=300; path=/two/slow/file-70000 action=delay ms=300"
mount_volume
for top in "$MNT" "$PLAIN"; do
  # Two copies at once, then the whole tree read back by four readers at once.
  timeout 120 cp -r "$SOURCE" "$top/one" &
  first=$!
  timeout 120 cp -r "$SOURCE" "$top/two" || fail "cp -r into $top failed"
  wait "$first" || fail "the second cp -r into $top failed"
  (cd "$top" && find . -type f | LC_ALL=C sort |
    timeout 120 xargs -P 4 -n 8 md5sum | LC_ALL=C sort -k 2) >"$WORK/sums-${top##*/}" ||
    fail "reading $top back failed"
  timeout 120 tar -C "$top" -cf "$WORK/tree-${top##*/}.tar" one two || fail "tar of $top failed"
  (cd "$top" && timeout 60 ls -lR --time-style=+ . | awk 'NF > 2 { print $1, $5, $NF }') \
    >"$WORK/listing-${top##*/}" || fail "ls -lR of $top failed"
done
diff "$WORK/sums-plain" "$WORK/sums-mnt" || fail "files read back from the mount differ"
diff "$WORK/listing-plain" "$WORK/listing-mnt" || fail "ls -lR of the mount differs"
mkdir "$WORK/untar-plain" "$WORK/untar-mnt"
tar -C "$WORK/untar-plain" -xf "$WORK/tree-plain.tar"
tar -C "$WORK/untar-mnt" -xf "$WORK/tree-mnt.tar"
diff -r "$WORK/untar-plain" "$WORK/untar-mnt" || fail "tar of the mount differs"
compare_trees
diff -r "$SOURCE" "$DATA/one" || fail "the helper's tree differs from the source"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"

# An answer written twice: the requests after it fail with EIO and none of them hangs.
: >"$LOG"
echo twice >"$DATA/twice"
VANTU_TEST_FAULTS="op=getattr path=/twice action=duplicate" mount_volume
status=0
timeout 30 stat "$MNT/twice" >/dev/null 2>&1 || status=$?
[[ $status != 124 ]] || fail "stat of the file answered twice hung"
failed_with_eio() {
  local output status=0
  output=$(timeout 30 cat "$MNT/one/a/small-1" 2>&1) || status=$?
  [[ $status != 124 ]] || fail "a request after the answer given twice hung"
  [[ $status != 0 && $output == *"Input/output error"* ]]
}
eventually failed_with_eio || fail "requests after the answer given twice did not fail with EIO"
grep -q "answered twice" "$LOG" || fail "the log does not say which request was answered twice"
unmount_volume
[[ $VANTUFS_STATUS != hung ]] || fail "vantufs hung after the answer given twice"
echo PASS
