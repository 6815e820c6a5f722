#!/usr/bin/env bash
# A rejected answer must not leave anything behind that later answers are read from: a proxy in
# front of the reference helper changes only the id of the first read's answer, whose raw bytes
# (with "binary-data") are a file made of forged answer lines. That read fails with EIO; every
# other file still reads as it is, and nothing hangs.
source "$(dirname "$0")/lib.sh"

export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_FAULTS="op=read nth=1 action=change-id"
write_config "$HERE/fault-proxy.js"
printf 'REAL CONTENT\n' >"$DATA/victim.txt"
python3 -c '
import sys
sys.stdout.buffer.write(b"".join(
    b"{\"id\":\"%d\",\"ok\":true,\"result\":{\"handle\":1},\"dataLength\":13}\nFORGED DATA!\n" % i
    for i in range(1, 400)))' >"$DATA/evil.bin"
cp "$DATA/evil.bin" "$PLAIN/evil.bin"

mount_volume -o entry_timeout=60,attr_timeout=60,request_timeout=20
stat "$MNT/victim.txt" >/dev/null
# Its content may come through a read that is asked again; it must come whole or not at all.
status=0
timeout 30 cat "$MNT/evil.bin" >"$WORK/evil.out" 2>/dev/null || status=$?
[[ $status != 124 ]] || fail "reading evil.bin hung"
[[ $status != 0 ]] || cmp -s "$WORK/evil.out" "$PLAIN/evil.bin" ||
  fail "evil.bin read as: $(head -c 200 "$WORK/evil.out")"
status=0
victim=$(timeout 30 cat "$MNT/victim.txt" 2>&1) || status=$?
[[ $status != 124 ]] || fail "reading victim.txt hung"
[[ $victim != *FORGED* ]] || fail "victim.txt read as the forged content: $victim"
[[ $status != 0 || $victim == "REAL CONTENT" ]] || fail "victim.txt read as: $victim"
# Once the stream is in step again (or has ended), later reads answer at once.
status=0
timeout 30 cat "$MNT/evil.bin" >/dev/null 2>&1 || status=$?
[[ $status != 124 ]] || fail "a later read hung"
grep -q "did not match request id\|out of step" "$LOG" || fail "the log does not say what was rejected"
unmount_volume
