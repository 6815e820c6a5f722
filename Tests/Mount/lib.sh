# Shared by the end-to-end mount tests (sourced): a temporary resource served by the reference
# helper, a plain directory to compare with, a mount with a bounded wait, and the unmount in an
# EXIT trap. Arguments of every test: the vantufs binary and the reference helper.
set -euo pipefail

VANTUFS=$(realpath "$1")
HELPER=$(realpath "$2")
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ ! -c /dev/fuse || ! -r /dev/fuse || ! -w /dev/fuse ]] || ! command -v fusermount3 >/dev/null
then
  echo "SKIP: no usable /dev/fuse or fusermount3"
  exit 77
fi

WORK=$(mktemp -d /tmp/vantufs-e2e.XXXXXX)
RESOURCE=$WORK/resource  # holds mount-config.json
DATA=$WORK/data          # the directory the helper serves
MNT=$WORK/mnt
PLAIN=$WORK/plain        # the same work on a plain directory, to compare with
LOG=$WORK/vantufs.log
mkdir -p "$RESOURCE" "$DATA" "$MNT" "$PLAIN"
VANTUFS_PID=
VANTUFS_STATUS=

fail() {
  echo "FAIL: $*" >&2
  if [[ -s $LOG ]]; then
    echo "--- last lines of vantufs's log:" >&2
    tail -n 30 "$LOG" >&2
  fi
  exit 1
}

measure() { echo "MEASURE: $*"; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
megabytesPerSecond() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / 1e6 / s }'; }

# write_config, wait_for_mount and mount_volume, as the benchmarks mount too.
MOUNT_DRIVE_ID=e2e
source "$HERE/../../scripts/mount-lib.sh"

# Waits (at most 10 s) for vantufs to end and sets VANTUFS_STATUS to its exit status.
wait_for_exit() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    kill -0 "$VANTUFS_PID" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$VANTUFS_PID" 2>/dev/null; then
    kill -KILL "$VANTUFS_PID" 2>/dev/null || true
    VANTUFS_STATUS=hung
  else
    VANTUFS_STATUS=0
    wait "$VANTUFS_PID" || VANTUFS_STATUS=$?
  fi
  VANTUFS_PID=
}

unmount_volume() {
  if mountpoint -q "$MNT"; then
    fusermount3 -u "$MNT" 2>/dev/null || umount -l "$MNT"
  fi
  if [[ -n $VANTUFS_PID ]]; then wait_for_exit; fi
}

cleanup() {
  unmount_volume || true
  mountpoint -q "$MNT" && umount -l "$MNT"
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

# eventually COMMAND...: the command succeeds within 10 s (for what the kernel does after a call
# returns, such as the release that follows close(2)).
eventually() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# offers NAME: the reference helper offers the extension NAME in this run. Like the helper:
# VANTU_HELPER_EXTENSIONS unset offers all, otherwise only the names in its comma list ("none"
# names none). The mount tests run both ways.
offers() {
  [[ -z ${VANTU_HELPER_EXTENSIONS+set} ]] && return 0
  [[ ,${VANTU_HELPER_EXTENSIONS// /}, == *,"$1",* ]]
}

no_hidden_names() { [[ -z $(find "$1" -name '.vantufs-*') ]]; }

# expect_failure TEXT COMMAND...: the command fails and says TEXT on standard error.
expect_failure() {
  local text=$1 output
  shift
  if output=$("$@" 2>&1); then fail "'$*' succeeded; expected: $text"; fi
  [[ $output == *"$text"* ]] || fail "'$*' said '$output'; expected: $text"
}

# The shape of a tree, for comparing a mount with a plain directory: path, type, size of files.
tree_shape() {
  (cd "$1" && find . -mindepth 1 -printf '%P %y %s\n' |
     awk '$2 == "d" { $3 = "-" } { print }' | LC_ALL=C sort)
}

compare_trees() {
  diff <(tree_shape "$PLAIN") <(tree_shape "$MNT") || fail "the mount's tree differs from the plain directory's"
  diff -r "$PLAIN" "$MNT" || fail "the mount's contents differ from the plain directory's"
}
