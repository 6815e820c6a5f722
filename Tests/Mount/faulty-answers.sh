#!/usr/bin/env bash
# A helper whose answers are faulty but well framed: a listing with entries named "", ".", "..",
# "a/b" and one holding a NUL among good ones, and a status answer nested 100,000 levels deep. The
# mount serves the good entries, fails the one request, and goes on; a mount-config.json nested
# 200,000 levels deep is refused at start with the reason.
source "$(dirname "$0")/lib.sh"

# The real helper serves three good names; the proxy adds the bad entries to the root's listing
# and answers the status of /deep with the deep answer.
touch "$DATA/first" "$DATA/..x" "$DATA/last"
export VANTU_TEST_REAL_HELPER=$HELPER
export VANTU_TEST_FAULTS="op=readdir path=/ action=bad-names; op=getattr path=/deep action=deep-json"
write_config "$HERE/fault-proxy.js"
mount_volume
# Twice: the first lists through the kernel's readdirplus, the second from its cache or again.
for round in 1 2; do
  listed=$(ls -a1 "$MNT" | LC_ALL=C sort | tr '\n' ' ')
  [[ $listed == ". .. ..x first last " ]] || fail "round $round listed: $listed"
done
grep -q 'skipped an entry the helper named "n\\x00m"' "$LOG" || fail "the NUL name was not logged"
# The deep answer fails its own request; the next ones work.
if stat "$MNT/deep" >/dev/null 2>&1; then fail "stat of the deep answer succeeded"; fi
kill -0 "$VANTUFS_PID" || fail "vantufs died on the deep answer"
stat "$MNT/first" >/dev/null || fail "stat after the deep answer failed"
[[ $(ls -A "$MNT" | wc -l) == 3 ]] || fail "listing after the deep answer failed"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited $VANTUFS_STATUS"

# A configuration file nested too deep is refused with the reason, in the foreground and not.
{ printf '{"x":'; head -c 200000 /dev/zero | tr '\0' '['; head -c 200000 /dev/zero | tr '\0' ']'
  printf '}'; } >"$RESOURCE/mount-config.json"
for flags in "" "-f"; do
  status=0
  # shellcheck disable=SC2086
  timeout 30 "$VANTUFS" "$RESOURCE" "$MNT" $flags 2>"$WORK/start.txt" || status=$?
  [[ $status == 1 ]] || fail "a deep mount-config.json exited $status: $(cat "$WORK/start.txt")"
  grep -q "nested deeper than 256 levels" "$WORK/start.txt" ||
    fail "the terminal was not told why: $(cat "$WORK/start.txt")"
  ! mountpoint -q "$MNT" || fail "a refused start left a mount behind"
done
echo "PASS"
