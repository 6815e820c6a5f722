#!/usr/bin/env bash
# test-tags: object-store
# The object-store helper's start: `vantufs check-helper` passes it on a bucket of the store
# (every reliance of what it offers), and a mount is refused, with a message that names the
# fault and never the secret, when the settings file is readable by others, owned by another
# user, or names a bucket that does not exist; nothing of the secret reaches the log or a trace.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket settings)
object_home "$WORK/home"
secret=$(node -p 'require(process.argv[1]).secretAccessKey' "$WORK/home/settings.json")

# check-helper, through the wrapper that gives the helper this bucket and state directory.
VANTU_CHECK_HOME=$WORK/home VANTU_CHECK_BUCKET=$BUCKET \
  "$VANTUFS" check-helper "$SOURCE_ROOT/helpers/object-store/testing/checked-helper.js" \
  >"$WORK/check.out" 2>&1 || fail "check-helper: $(grep -A3 '^FAIL' "$WORK/check.out" | head -20)"
grep -Eq '^all [0-9]+ reliances hold$' "$WORK/check.out" || fail "check-helper did not check everything"
grep -q 'ping: answered with success (offers truncate, space, mode, symlink, exclusive' \
  "$WORK/check.out" || fail "check-helper: the extensions are not offered"

# refused TEXT: mounting fails (exit 1) and the log says TEXT, without the secret.
refused() {
  local status=0
  : >"$LOG"
  "$VANTUFS" "$RESOURCE" "$MNT" -f 2>>"$LOG" || status=$?
  [[ $status == 1 ]] || fail "a mount with $1 exited with $status, expected 1"
  grep -q -- "$2" "$LOG" || fail "a mount with $1: the log does not say '$2': $(tail -3 "$LOG")"
  grep -qF -- "$secret" "$LOG" && fail "the secret key is in the log"
  return 0
}
object_resource "$RESOURCE" "$WORK/home" "$BUCKET"
chmod 644 "$WORK/home/settings.json"
refused "a settings file of mode 0644" "has mode 0644: it holds the secret key"
chmod 600 "$WORK/home/settings.json"
chown 12345 "$WORK/home/settings.json"
refused "a settings file of another owner" "is owned by user 12345"
chown "$(id -u)" "$WORK/home/settings.json"
object_resource "$RESOURCE" "$WORK/home" "no-such-bucket-$$"
refused "a missing bucket" "cannot serve bucket no-such-bucket-$$: ENOENT"

# Mounted as it should be, with a trace: the secret is in neither the trace nor the log.
object_resource "$RESOURCE" "$WORK/home" "$BUCKET"
mount_volume -o trace="$WORK/trace"
echo hello >"$MNT/file"
[[ $(cat "$MNT/file") == hello ]] || fail "the mount does not serve"
[[ $(df --output=size -B1 "$MNT" | tail -1) -gt 0 ]] || fail "df shows no space"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
grep -qF -- "$secret" "$WORK/trace" "$LOG" && fail "the secret key is in the trace or the log"
echo "PASS"
