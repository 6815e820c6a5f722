#!/usr/bin/env bash
# Where the log goes: short lines on standard error in the foreground; -o logfile=PATH for a
# daemon (and in the foreground), holding the daemon's lines and the helper's standard error
# marked as the helper's; the helper's complaint at a failed start on the terminal; and a daemon
# started where no syslog daemon listens says so before it detaches.
source "$(dirname "$0")/lib.sh"

cp "$HERE/noisy-helper.js" "$WORK/"
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$WORK/noisy-helper.js"
echo contents >"$DATA/file"
LOGFILE=$WORK/daemon.log
log_has() { grep -Eq -- "$2" "$1" || fail "$1 has no line matching '$2'"; }
lines_of_daemon() {  # waits (at most 10 s) for the daemon serving this test's resource to end
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    pgrep -f -- "vantufs $RESOURCE" >/dev/null || return 0
    sleep 0.05
  done
  fail "the daemon did not end after the unmount"
}

# The foreground: short lines, the helper's lines marked, a long one cut.
mount_volume
unmount_volume
log_has "$LOG" "^vantufs: Volume: activate$"
log_has "$LOG" "^vantufs: Helper: noisy-helper: starting$"
log_has "$LOG" "^vantufs: Helper: noisy-helper: x{4000,4096} \[line cut\]$"
log_has "$LOG" "^vantufs: FileSystem: probeResource: <private>$"

# A daemon with a log file: its lines and the helper's, from the start to the end, with the time
# and the daemon's process id. While it starts, the helper's lines reach the terminal too.
"$VANTUFS" "$RESOURCE" "$MNT" -o "logfile=$LOGFILE" 2>"$WORK/terminal.txt" ||
  fail "the daemon did not start: $(cat "$WORK/terminal.txt")"
[[ $(cat "$MNT/file") == contents ]] || fail "cannot read through the daemon's mount"
fusermount3 -u "$MNT"
lines_of_daemon
[[ $(stat -c %a "$LOGFILE") == 600 ]] || fail "the log file has mode $(stat -c %a "$LOGFILE")"
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}Z vantufs\[[0-9]+\]:'
log_has "$LOGFILE" "^$stamp FileSystem: helper started and ping succeeded$"
log_has "$LOGFILE" "^$stamp Helper: noisy-helper: starting$"
log_has "$LOGFILE" "^$stamp Host: unmounted $MNT$"
log_has "$LOGFILE" "^$stamp Volume: helper exited with status 0$"
! grep -q "no syslog daemon" "$WORK/terminal.txt" || fail "a daemon with a log file warned of syslog"
grep -q "^vantufs: Helper: noisy-helper: starting$" "$WORK/terminal.txt" ||
  fail "the helper's lines at start did not reach the terminal: $(cat "$WORK/terminal.txt")"

# A second run appends.
"$VANTUFS" "$RESOURCE" "$MNT" -f -o "logfile=$LOGFILE" 2>"$WORK/terminal.txt" &
VANTUFS_PID=$!
wait_for_mount
unmount_volume
[[ $(grep -c "Helper: noisy-helper: starting$" "$LOGFILE") == 2 ]] || fail "the second run did not append"
[[ ! -s $WORK/terminal.txt ]] || fail "the foreground with a log file wrote: $(cat "$WORK/terminal.txt")"

# A helper that gives up at start: the terminal hears the helper's words, then the failure.
status=0
VANTU_TEST_NOISE=fail timeout 30 "$VANTUFS" "$RESOURCE" "$MNT" -o "logfile=$LOGFILE" \
  2>"$WORK/terminal.txt" || status=$?
[[ $status == 1 ]] || fail "a helper that gave up exited $status, expected 1"
grep -q "^vantufs: Helper: noisy-helper: giving up$" "$WORK/terminal.txt" ||
  fail "the terminal was not told the helper's words: $(cat "$WORK/terminal.txt")"
[[ $(tail -n 1 "$WORK/terminal.txt") == "vantufs: cannot load $RESOURCE: helper closed stdout" ]] ||
  fail "the failure is not the last line: $(cat "$WORK/terminal.txt")"
log_has "$LOGFILE" "^$stamp Helper: noisy-helper: giving up$"
# Error or info: the helper's exit races with the stop that the failed ping starts.
log_has "$LOGFILE" "^$stamp Volume: (error: )?helper exited with status 1$"

# A log file that cannot be opened fails the start on the terminal, and so does a hard link to
# another file, which is left as it was.
expect_failure "vantufs: cannot open the log file $WORK/none/log" "$VANTUFS" "$RESOURCE" "$MNT" \
  -o "logfile=$WORK/none/log"
echo kept >"$WORK/other-file"
ln "$WORK/other-file" "$WORK/hard-link"
expect_failure "vantufs: cannot open the log file $WORK/hard-link" "$VANTUFS" "$RESOURCE" "$MNT" \
  -o "logfile=$WORK/hard-link"
[[ $(cat "$WORK/other-file") == kept ]] || fail "the hard link's other file was changed"

# No syslog daemon: a daemon without a log file says so before it detaches, and still mounts.
# Where one listens, the test hides it in a mount namespace of its own.
check_no_syslog_warning() {
  "$VANTUFS" "$RESOURCE" "$MNT" 2>"$WORK/terminal.txt" || return 1
  fusermount3 -u "$MNT"
  grep -q "warning: no syslog daemon listens on /dev/log.*add -o logfile=PATH" "$WORK/terminal.txt"
}
export -f check_no_syslog_warning
export VANTUFS RESOURCE MNT WORK
if [[ -S /dev/log ]]; then
  unshare --mount --propagation private bash -c \
    'mount --bind /dev/null /dev/log && check_no_syslog_warning' ||
    fail "no warning without syslog: $(cat "$WORK/terminal.txt")"
else
  check_no_syslog_warning || fail "no warning without syslog: $(cat "$WORK/terminal.txt")"
fi
lines_of_daemon
echo PASS
