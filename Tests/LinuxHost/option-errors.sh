#!/usr/bin/env bash
# A bad value of one of vantufs's own -o options is a usage error before anything is loaded:
# exit 2, and one line that quotes the option as typed and states its limit. The resource names
# a helper that does not exist, so an option that slipped through would fail the load (exit 1)
# instead; nothing is mounted either way. Argument: the vantufs binary.
set -euo pipefail
VANTUFS=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir "$WORK/resource" "$WORK/mnt"
printf '{"driveId":"d","vantuHome":"%s","repoRoot":"%s","helperPath":"%s"}\n' \
  "$WORK" "$WORK" "$WORK/no-such-helper.js" >"$WORK/resource/mount-config.json"

status=0
# expect_usage_error OPTION MESSAGE
expect_usage_error() {
  local code=0
  "$VANTUFS" "$WORK/resource" "$WORK/mnt" -f -o "ro,$1" 2>"$WORK/stderr" || code=$?
  local expected="vantufs: $2"
  if [[ $code != 2 || $(head -n 1 "$WORK/stderr") != "$expected" ]]; then
    echo "FAIL: -o $1 exited $code, expected 2 with '$expected'; it printed:" >&2
    cat "$WORK/stderr" >&2
    status=1
  fi
}
expect_usage_error ping_timeout=31536001 "ping_timeout=31536001: at most 31536000 seconds"
expect_usage_error request_timeout=-1 "request_timeout=-1: at least 0 seconds"
expect_usage_error stop_timeout=1e9 "stop_timeout=1e9: at most 31536000 seconds"
expect_usage_error attr_timeout=soon "attr_timeout=soon: not a number of seconds (0 or more)"

# The largest value is taken: the load then fails on the missing helper.
code=0
"$VANTUFS" "$WORK/resource" "$WORK/mnt" -f -o ping_timeout=31536000 2>"$WORK/stderr" || code=$?
if [[ $code != 1 ]] || ! grep -q "helper closed stdout" "$WORK/stderr"; then
  echo "FAIL: -o ping_timeout=31536000 exited $code, expected the load's failure (1):" >&2
  cat "$WORK/stderr" >&2
  status=1
fi
[[ $status == 0 ]] && echo PASS
exit $status
