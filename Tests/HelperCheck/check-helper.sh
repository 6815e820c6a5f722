#!/usr/bin/env bash
# vantufs check-helper against real helpers: the reference helper (with and without its
# extensions) and the example memory helper pass; the example tar helper passes the read-only
# checks on archives made by tar(1), and the reference helper fails them only for making the
# changes (which are undone); run by an unprivileged user, the reference helper passes with chown
# refused; a helper with each deliberate fault fails on exactly the reliances
# that fault breaks; "concurrent" offered through the mount tests' fault proxy,
# with answers out of order, one given twice and an unusable "concurrency"; "shared-descriptors"
# through that proxy, which names another process; --keep and the usage errors.
# Arguments: the vantufs binary and the source tree.
set -euo pipefail
VANTUFS=$(realpath "$1")
SOURCE=$(realpath "$2")
REFERENCE=$SOURCE/helpers/directory-helper.js
MEMORY=$SOURCE/helpers/examples/memory-helper.js
TAR=$SOURCE/helpers/examples/tar-helper.js
BROKEN=$SOURCE/Tests/HelperCheck/broken-helper.js
WORK=$(mktemp -d /tmp/vantufs-check-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f $WORK/out ]] && { echo "--- its output:" >&2; cat "$WORK/out" >&2; }
  exit 1
}

# check STATUS HELPER [ARGUMENTS...]: runs check-helper; its output goes to $WORK/out.
check() {
  local expected=$1 status=0
  shift
  "$VANTUFS" check-helper "$@" >"$WORK/out" 2>"$WORK/err" || status=$?
  [[ $status == "$expected" ]] || fail "check-helper $* exited with $status, expected $expected"
}

failed_lines() { grep '^FAIL' "$WORK/out" | sed 's/ (failed [0-9]* times; the first:)$//' | sort; }

# Passing helpers: every reliance holds.
# The base protocol has 38; each extension the reference helper offers adds its own.
check 0 "$REFERENCE"
grep -q '^ok    ping: answered with success (offers truncate, space, mode' "$WORK/out" ||
  fail "reference helper: the offered extensions are not shown"
grep -Eq '^all (4[4-9]|[5-9][0-9]) reliances hold$' "$WORK/out" ||
  fail "reference helper: not all reliances held, or its extensions not checked"
VANTU_HELPER_EXTENSIONS=none check 0 "$REFERENCE"
grep -q '^all 38 reliances hold$' "$WORK/out" || fail "reference helper without extensions"
check 0 "$MEMORY"
grep -q '^all 38 reliances hold$' "$WORK/out" || fail "memory helper: not all reliances held"

# Each fault, and the reliances it must fail (the report's lines, in sorted order).
declare -A faults=(
  [forget-id]='FAIL  answers with a JSON object holding a string "id" and a boolean "ok"
FAIL  copies the request'"'"'s "id" into its answer'
  [number-id]='FAIL  answers with a JSON object holding a string "id" and a boolean "ok"
FAIL  copies the request'"'"'s "id" into its answer'
  [stray-line]='FAIL  writes nothing but answers on standard output'
  [double-answer]='FAIL  writes nothing but answers on standard output'
  [read-in-result]='FAIL  read: the bytes in "dataBase64" at the top level of the answer'
  [lower-case-code]='FAIL  a file where a directory is needed (inside a path, readdir): ENOTDIR
FAIL  mkdir of a taken name: EEXIST
FAIL  names every failure by its POSIX code in upper case ("ENOENT")
FAIL  nothing at the path: ENOENT
FAIL  open of a directory: EISDIR
FAIL  unlink of a directory with entries: ENOTEMPTY'
  [never-exits]='FAIL  exits with status 0 at the end of its input'
  [exit-status]='FAIL  exits with status 0 at the end of its input'
  [hangs]='FAIL  answers every request, one line each, in time'
  [ascii-names]='FAIL  a name with blanks, quotes, a backslash and UTF-8: unchanged both ways'
  [link-as-file]='FAIL  readdir: a link listed with type "symlink"
FAIL  rename of a link: moves the link itself
FAIL  symlink: a record of type "symlink" sized as its target, dangling too'
  [chown-absent-zero]='FAIL  chown with "uid" or "gid" alone: the one left out stays'
  [utimes-drops-atime]='FAIL  utimes with "atime" alone: sets it, the modification time stays
FAIL  utimes with "mtime" alone: sets it, the access time stays
FAIL  utimes with both: each set, read back in getattr; "changedAt" not one of them'
  [ctime-is-mtime]='FAIL  utimes with "atime" alone: sets it, the modification time stays
FAIL  utimes with "mtime" alone: sets it, the access time stays
FAIL  utimes with both: each set, read back in getattr; "changedAt" not one of them'
  [setxattr-no-flags]='FAIL  getxattr of a name the item lacks: ENODATA
FAIL  listxattr: each name set, once, on a file and a directory
FAIL  setxattr "create" of a taken name: EEXIST; "replace" of a missing one: ENODATA'
)
for fault in "${!faults[@]}"; do
  # A short time limit only where the fault makes the check wait for it: on a loaded machine a
  # healthy answer may take longer than a second.
  limit=5
  [[ $fault == hangs || $fault == never-exits ]] && limit=1
  VANTU_BROKEN_FAULT=$fault check 1 "$BROKEN" --timeout $limit
  diff <(echo "${faults[$fault]}") <(failed_lines) || fail "fault $fault: other reliances failed"
  # Every failure says what was sent, what came back and what was expected.
  for label in sent got expected; do
    grep -q "^        $label " "$WORK/out" || fail "fault $fault: no '$label' line"
  done
done

# Read-only: archives in tar's default format (long names as extra entries, a hard link) and in
# pax, each with a file of more than 1 MiB, an empty file and directory, a link and UTF-8 names.
mkdir -p "$WORK/tree/dir/sub" "$WORK/tree/empty-dir"
echo hello >"$WORK/tree/hello.txt"
head -c 1600000 /dev/urandom >"$WORK/tree/dir/big.bin"
: >"$WORK/tree/dir/zero"
chmod 600 "$WORK/tree/dir/zero"
ln -s ../../hello.txt "$WORK/tree/dir/sub/up"
ln "$WORK/tree/hello.txt" "$WORK/tree/dir/hard"
echo long >"$WORK/tree/dir/$(printf 'n%.0s' {1..150})"
echo caf >"$WORK/tree/dir/café ☃"
tar -cf "$WORK/gnu.tar" -C "$WORK/tree" .
tar --format=pax -cf "$WORK/pax.tar" -C "$WORK/tree" .
for archive in gnu pax; do
  check 0 "$TAR" --read-only --repo-root "$WORK/$archive.tar"
  grep -q '^all 2[0-9] reliances hold$' "$WORK/out" || fail "tar helper on $archive.tar"
  grep -q '^ok    readlink of a listed link' "$WORK/out" || fail "$archive.tar: its link not read"
done
# A read-only helper checked as a writable one: stopped before anything, with the hint.
check 1 "$TAR" --repo-root "$WORK/gnu.tar"
grep -q 'which mkdir did not make (for a helper that changes nothing, use --read-only)$' \
  "$WORK/out" || fail "a read-only helper checked as a writable one: no hint"
# A writable helper in read-only mode: each change is caught, and undone, on the sample tree.
check 1 "$REFERENCE" --read-only --keep "$WORK/sample"
diff <(echo 'FAIL  every change: refused with EROFS, nothing changed') <(failed_lines) ||
  fail "the reference helper in read-only mode: other reliances failed"
diff <(cd "$WORK/sample/repo" && find . | sort) <(printf '%s\n' . ./docs ./docs/deep \
  ./docs/deep/data.bin ./docs/notes.md ./empty ./hello.txt ./link) ||
  fail "the changes the reference helper made in read-only mode were not undone"
# The faults of a read-only helper.
declare -A readOnlyFaults=(
  [short-read]='FAIL  open and read of a file: as many bytes as its size, then none'
  [changes-eacces]='FAIL  every change: refused with EROFS, nothing changed'
  [listing-sizes]='FAIL  getattr of each listed item: the path, name, type and size of its listing
FAIL  readlink of a listed link: a target as long as the link'"'"'s size'
)
for fault in "${!readOnlyFaults[@]}"; do
  VANTU_BROKEN_FAULT=$fault check 1 "$BROKEN" --read-only --repo-root "$WORK/gnu.tar"
  diff <(echo "${readOnlyFaults[$fault]}") <(failed_lines) ||
    fail "read-only fault $fault: other reliances failed"
done
# --repo-root for a writable helper: the checks in a new "check" there, which they leave.
mkdir "$WORK/served"
check 0 "$REFERENCE" --repo-root "$WORK/served"
[[ -d $WORK/served/check/dir-b ]] || fail "--repo-root: the checks did not run in the tree given"
check 2 "$REFERENCE" --repo-root "$WORK/served"
grep -q 'has one already' "$WORK/err" || fail "--repo-root with a check directory in it"

# Run by a user who may not give items away: chown to another owner is EPERM, and creations made
# for another user stay the helper's own.
if [[ $(id -u) == 0 ]] && command -v runuser >/dev/null && id nobody >/dev/null 2>&1 &&
  runuser -u nobody -- test -r "$REFERENCE"; then
  status=0
  (cd /tmp && runuser -u nobody -- "$VANTUFS" check-helper "$REFERENCE") >"$WORK/out" 2>&1 ||
    status=$?
  [[ $status == 0 ]] || fail "the reference helper run by nobody: exit $status"
  grep -q '^ok    chown to another owner: .* (EPERM: may not give items away)$' "$WORK/out" ||
    fail "run by nobody: chown to another owner not refused with EPERM"
fi

# The details of two faults, as a reader sees them.
VANTU_BROKEN_FAULT=stray-line check 1 "$BROKEN"
grep -qx '        got       looking up a path' "$WORK/out" || fail "the stray line is not shown"
VANTU_BROKEN_FAULT=never-exits check 1 "$BROKEN" --timeout 1
grep -qx '        got       no exit within 1 s (then helper killed by signal 15)' "$WORK/out" ||
  fail "the kill of a helper that does not exit is not shown"
VANTU_BROKEN_FAULT=hangs check 1 "$BROKEN" --timeout 1
grep -q '^--    .* (not checked)$' "$WORK/out" &&
  grep -q 'not checked: the helper stopped answering$' "$WORK/out" ||
  fail "after a hang, the reliances left are not marked as not checked"

# "concurrent", offered by the fault proxy in front of the reference helper: answers swapped in
# flight are accepted; an answer given twice and a "concurrency" vantufs cannot use are caught.
PROXY=$SOURCE/Tests/Mount/fault-proxy.js
# The proxy's answers name the helper's descriptors, not its own: "shared-descriptors" fails
# through it (below), so the runs for "concurrent" have the helper offer everything else.
export VANTU_HELPER_EXTENSIONS
VANTU_HELPER_EXTENSIONS=$(node -p "require('$SOURCE/helpers/lib/offered-extensions.js')
  .implemented.filter((name) => name !== 'shared-descriptors').join(',')")
offer='op=ping action=offer-concurrent concurrency=8'
VANTU_TEST_REAL_HELPER=$REFERENCE VANTU_TEST_FAULTS="$offer; action=reorder" check 0 "$PROXY"
grep -q '^ok    as many requests written at once as "concurrency" offers: all answered (answered out of order)$' \
  "$WORK/out" || fail "answers out of order: not accepted, or not noted"
grep -q '^ok    1000 requests written as fast as taken' "$WORK/out" || fail "1000 requests"
VANTU_TEST_REAL_HELPER=$REFERENCE VANTU_TEST_FAULTS="$offer; op=read nth=30 action=duplicate" \
  check 1 "$PROXY"
diff <(echo 'FAIL  requests in flight together: each answered once, with its own id and result') \
  <(failed_lines) || fail "an answer given twice in flight: other reliances failed"
grep -q '^        expected  one answer to each request, not a second one$' "$WORK/out" ||
  fail "an answer given twice in flight is not named as such"
VANTU_TEST_REAL_HELPER=$REFERENCE VANTU_TEST_FAULTS="$offer concurrency=1" check 1 "$PROXY"
diff <(echo 'FAIL  ping: "concurrency" beside the extensions, a whole number of 2 or more') \
  <(failed_lines) || fail "a concurrency of 1: other reliances failed"
unset VANTU_HELPER_EXTENSIONS
# "shared-descriptors" passed on by the proxy: the process id is the helper's, not the one
# launched, and the descriptor named is none of the proxy's.
VANTU_TEST_REAL_HELPER=$REFERENCE check 1 "$PROXY"
diff <(printf '%s\n' 'FAIL  open for reading: the "descriptor" named is the handle'"'"'s file, readable, holding what read gives' \
  'FAIL  ping: "processId" is the helper'"'"'s own (the process vantufs launched)') \
  <(failed_lines) || fail "shared-descriptors through a proxy: other reliances failed"

# --keep: the helper served DIR/repo and kept state in DIR/home; nothing is removed.
check 0 "$REFERENCE" --keep "$WORK/kept"
[[ -d $WORK/kept/repo/check/dir-b && -d $WORK/kept/home ]] || fail "--keep did not keep the tree"
grep -qx "kept $WORK/kept" "$WORK/out" || fail "--keep does not say where"
check 2 "$REFERENCE" --keep "$WORK/kept"
grep -q 'needs a new or empty directory' "$WORK/err" || fail "--keep of a used directory"
# Without --keep, the scratch directory is gone afterwards.
check 0 "$MEMORY"
scratch=$(sed -n '1s/^checking .* on \(.*\) (time limit .*)$/\1/p' "$WORK/out")
[[ -n $scratch && ! -e $scratch ]] || fail "the scratch directory '$scratch' was not removed"

# Usage errors.
check 2
check 2 "$WORK/no-such-helper.js"
grep -q "cannot read the helper" "$WORK/err" || fail "a missing helper is not named"
check 2 "$MEMORY" --timeout 0
check 2 "$MEMORY" --bogus
check 2 "$MEMORY" --repo-root ""
check 0 --help
grep -q '^usage: vantufs check-helper HELPER.js' "$WORK/out" || fail "--help"
echo "check-helper: all cases passed"
