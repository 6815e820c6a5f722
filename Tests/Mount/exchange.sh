#!/usr/bin/env bash
# The helper exchange against a misbehaving helper: stray lines on its output, a request that
# outlives request_timeout, a ping that never comes, SIGTERM while a request hangs, a helper that
# outlives the end of its input, and a helper that exits or is killed while mounted.
source "$(dirname "$0")/lib.sh"

# A copy under the work directory, so that its processes are told apart from any other.
FAULTY=$WORK/fault-proxy.js
cp "$HERE/fault-proxy.js" "$WORK/"
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$FAULTY"
echo contents >"$DATA/file"
echo slow >"$DATA/slow"

helper_left() { pgrep -f "$FAULTY" >/dev/null; }
log_has() { grep -q -- "$1" "$LOG" || fail "the log does not say '$1'"; }
within() { awk -v s="$2" -v limit="$1" 'BEGIN { exit !(s < limit) }' || fail "$3 took $2 s"; }

# Stray lines before every answer: everything works, and the log says what was skipped.
VANTU_TEST_FAULTS=action=stray-line mount_volume
[[ $(cat "$MNT/file") == contents ]] || fail "cannot read past stray lines"
echo new >"$MNT/new"
[[ $(cat "$MNT/new") == new ]] || fail "cannot write past stray lines"
ls "$MNT" >/dev/null
unmount_volume
log_has "skipped a line that is not a response from the helper while waiting for .*: console noise from the helper"
log_has "lines from the helper so far (only the first 5 are shown)"

# A request slower than request_timeout fails with EIO after the limit; later requests work, and
# its late answer is skipped when it comes.
: >"$LOG"
VANTU_TEST_FAULTS="path=/slow action=delay ms=2500" mount_volume -o request_timeout=1
start=$(now)
expect_failure "Input/output error" cat "$MNT/slow"
seconds=$(elapsed "$start")
awk -v s="$seconds" 'BEGIN { exit !(s >= 0.9) }' || fail "the slow request failed after only $seconds s"
within 2.5 "$seconds" "the slow request's failure"
[[ $(cat "$MNT/file") == contents ]] || fail "a request after the time limit failed"
sleep 2
echo more >"$MNT/more"
[[ $(cat "$MNT/more") == more ]] || fail "a request after the late answer failed"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
log_has "helper did not answer getattr /slow within 1 s"
log_has "skipped the late answer to request"

# A helper that never answers the ping, and would not end by itself: vantufs gives up after
# ping_timeout, in both modes, and leaves neither a mount nor a helper behind.
for mode in daemon foreground; do
  flags=()
  [[ $mode == foreground ]] && flags=(-f)
  status=0
  VANTU_TEST_FAULTS='op=ping action=hang; action=keep-running' timeout 60 \
    "$VANTUFS" "$RESOURCE" "$MNT" "${flags[@]}" -o ping_timeout=1,stop_timeout=0.5 \
    2>"$WORK/start.txt" || status=$?
  [[ $status == 1 ]] || fail "$mode: a ping that never came exited $status, expected 1"
  grep -q "helper did not answer the ping within 1 s" "$WORK/start.txt" ||
    fail "$mode: the terminal was not told why: $(cat "$WORK/start.txt")"
  ! mountpoint -q "$MNT" || fail "$mode: a mount was left behind"
  ! helper_left || fail "$mode: the helper was left running"
done

# SIGTERM while a request hangs on a helper that ignores the end of its input and SIGTERM: the
# waiting caller gets EIO at once, the helper is ended within stop_timeout + 2 s, and vantufs
# exits 0 within stop_timeout + 3 s, leaving no mount and no helper.
: >"$LOG"
VANTU_TEST_FAULTS="path=/file action=hang; action=keep-running; action=ignore-sigterm" \
  mount_volume -o stop_timeout=1
cat "$MNT/file" >/dev/null 2>"$WORK/cat.txt" &
reader=$!
sleep 0.5
kill -0 "$reader" 2>/dev/null || fail "the request on a hanging helper did not wait"
start=$(now)
kill -TERM "$VANTUFS_PID"
status=0
wait "$reader" || status=$?
within 1 "$(elapsed "$start")" "the hanging request's failure after SIGTERM"
[[ $status != 0 ]] && grep -q "Input/output error" "$WORK/cat.txt" ||
  fail "the hanging request did not fail with EIO: $(cat "$WORK/cat.txt")"
wait_for_exit
[[ $VANTUFS_STATUS == 0 ]] || fail "after SIGTERM vantufs ended with $VANTUFS_STATUS"
within 4 "$(elapsed "$start")" "vantufs's exit after SIGTERM"
! mountpoint -q "$MNT" || fail "SIGTERM left the mount behind"
! helper_left || fail "SIGTERM left the helper running"
log_has "sending SIGTERM"
log_has "sending SIGKILL"
log_has "helper killed by signal 9"

# A helper that outlives the end of its input: an unmount still ends vantufs within
# stop_timeout + 3 s, the helper ended by SIGTERM.
: >"$LOG"
VANTU_TEST_FAULTS=action=keep-running mount_volume -o stop_timeout=1
[[ $(cat "$MNT/file") == contents ]] || fail "cannot read through the mount"
start=$(now)
fusermount3 -u "$MNT"
wait_for_exit
[[ $VANTUFS_STATUS == 0 ]] || fail "after the unmount vantufs ended with $VANTUFS_STATUS"
within 4 "$(elapsed "$start")" "vantufs's exit after the unmount"
! helper_left || fail "the helper was left running after the unmount"
log_has "helper did not exit within 1 s of the end of its input; sending SIGTERM"

# A helper that exits, or is killed, while mounted: the log says how, once.
for how in exit kill; do
  : >"$LOG"
  VANTU_TEST_FAULTS="path=/die action=exit status=3" mount_volume
  if [[ $how == exit ]]; then
    expect_failure "Input/output error" stat "$MNT/die"
    expected="helper exited with status 3"
  else
    pkill -KILL -f "$FAULTY"
    expected="helper killed by signal 9"
  fi
  for ((tries = 0; tries < 100; tries++)); do
    grep -q "$expected" "$LOG" && break
    sleep 0.05
  done
  unmount_volume
  [[ $(grep -c "$expected" "$LOG") == 1 ]] || fail "the log does not say '$expected' once"
done
echo "PASS"
