#!/usr/bin/env bash
# -o trace=FILE on a real mount: every request and answer with its time and duration, file data
# shown by its length only, skipped stray lines and the helper's exit; a new file private to its
# owner, appended to, and never followed through a link.
source "$(dirname "$0")/lib.sh"

write_config
echo contents >"$DATA/file"
TRACE=$WORK/trace.txt
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z'
# With "concurrent", each line after the ping shows the requests in flight: "> [2] {...}".
flight='(\[[0-9]+\] )?'
trace_has() { grep -Eq -- "$1" "$TRACE" || fail "the trace has no line matching '$1'"; }

# A relative path names a file in the directory vantufs was started from.
cd "$WORK"
mount_volume -o trace=trace.txt
cd - >/dev/null
ls "$MNT" >/dev/null
[[ $(cat "$MNT/file") == contents ]] || fail "cannot read through a traced mount"
# 5000 bytes whose base64 ("QUFB...") would be easy to find in the trace.
head -c 5000 /dev/zero | tr '\0' A >"$MNT/written"
cmp -s "$MNT/written" <(head -c 5000 /dev/zero | tr '\0' A) || fail "the written file differs"
unmount_volume

[[ $(stat -c %a "$TRACE") == 600 ]] || fail "the trace file has mode $(stat -c %a "$TRACE")"
trace_has "^$stamp > \{\"op\":\"ping\",\"id\":\"1\"\}$"
trace_has "^$stamp < [0-9]+\.[0-9]{3} ms \{\"id\":\"1\",\"ok\":true,"
trace_has "^$stamp > $flight\{\"op\":\"getattr\",\"path\":\"\\\\/file\",\"id\":\"[0-9]+\"\}$"
# File data as base64 in the line, or with binary-data as raw bytes after it, never in the trace.
trace_has "^$stamp > $flight\{\"op\":\"write\",\"handle\":[0-9]+,\"offset\":0,(\"dataBase64\":\"<5000 bytes>\"|\"dataLength\":5000),\"id\":"
# A read served from the helper's own descriptor ("shared-descriptors") is a note in place of an
# exchange.
trace_has "^$stamp (< [0-9]+\.[0-9]{3} ms $flight\{\"id\":\"[0-9]+\",\"ok\":true,(\"dataBase64\":\"<9 bytes>\"|\"dataLength\":9)\}|# local read of handle [0-9]+ at 0: 9 bytes)$"
trace_has "^$stamp # helper exited with status 0$"
! grep -q "QUFBQUFB" "$TRACE" || fail "the trace holds file data"
! grep -q "Y29udGVudHMK" "$TRACE" || fail "the trace holds the read file's data"
# Every request has its answer, in order.
requests=$(grep -Ec "^$stamp > " "$TRACE")
answers=$(grep -Ec "^$stamp < " "$TRACE")
[[ $requests == "$answers" && $requests -gt 5 ]] || fail "$requests requests, $answers answers"

# A second mount appends; a helper's stray lines are in the trace as skipped lines.
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/fault-proxy.js"
VANTU_TEST_FAULTS=action=stray-line mount_volume -o "trace=$TRACE"
cat "$MNT/file" >/dev/null
unmount_volume
[[ $(grep -Ec "^$stamp > \{\"op\":\"ping\",\"id\":\"1\"\}$" "$TRACE") == 2 ]] ||
  fail "the second mount did not append to the trace"
trace_has "^$stamp # skipped a line that is not a response: console noise from the helper$"

# A time limit and the late answer it leaves, then a helper that exits on its own.
echo slow >"$DATA/slow"
: >"$TRACE"
VANTU_TEST_FAULTS='path=/slow action=delay ms=1500; op=mkdir action=exit status=3' \
  mount_volume -o "trace=$TRACE,request_timeout=0.5"
cat "$MNT/slow" >/dev/null 2>&1 && fail "a request slower than its limit succeeded"
sleep 1.5
cat "$MNT/file" >/dev/null
mkdir "$MNT/gone" 2>/dev/null && fail "mkdir succeeded on a helper that exited"
unmount_volume
trace_has "^$stamp # helper did not answer getattr /slow within 0\.5 s \(request [0-9]+\)$"
trace_has "^$stamp # skipped the late answer to request [0-9]+: \{\"id\":"
trace_has "^$stamp # helper exited with status 3$"

# A link, or a directory that cannot hold the file, fails the start and names the file.
write_config
ln -s "$DATA/file" "$WORK/link"
expect_failure "cannot open the trace file $WORK/link" "$VANTUFS" "$RESOURCE" "$MNT" -f \
  -o "trace=$WORK/link"
[[ $(cat "$DATA/file") == contents ]] || fail "the link's target was changed"
ln "$DATA/file" "$WORK/hard-link"
expect_failure "cannot open the trace file $WORK/hard-link" "$VANTUFS" "$RESOURCE" "$MNT" -f \
  -o "trace=$WORK/hard-link"
[[ $(cat "$DATA/file") == contents ]] || fail "the hard link's other file was changed"
expect_failure "cannot open the trace file $WORK/none/trace" "$VANTUFS" "$RESOURCE" "$MNT" \
  -o "trace=$WORK/none/trace"
! mountpoint -q "$MNT" || fail "a failed start left a mount behind"
echo PASS
