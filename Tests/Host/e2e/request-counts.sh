#!/usr/bin/env bash
# What everyday calls cost in helper requests, counted by a proxy in front of the reference
# helper: an entry reply carries the attributes of the record its lookup or creation just got,
# and a new file is created and opened without asking the helper twice for the same thing.
source "$(dirname "$0")/lib.sh"
export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_OP_LOG=$WORK/ops.log
: >"$VANTU_TEST_OP_LOG"
write_config "$HERE/counting-helper.js"
mkdir "$DATA/stats"
for ((i = 0; i < 200; i++)); do : >"$DATA/stats/file-$i"; done
# Long timeouts: a directory whose entry expired in the middle of a run would be looked up again,
# and the counts would depend on the machine's speed.
mount_volume -o attr_timeout=3600,entry_timeout=3600

requests() { wc -l <"$VANTU_TEST_OP_LOG"; }
of() { grep -c "^$1\$" "$VANTU_TEST_OP_LOG" || true; }

quietly() { "$@" >/dev/null; }

# counted LIMIT WHAT COMMAND...: runs the command and checks the requests it cost.
counted() {
  local limit=$1 what=$2 before after ops
  shift 2
  before=$(requests)
  "$@" || fail "$what failed"
  after=$(requests)
  ops=$(sed -n "$((before + 1)),${after}p" "$VANTU_TEST_OP_LOG" | sort | uniq -c | awk '{ printf "%s %s, ", $1, $2 }')
  measure "$what: $((after - before)) requests (${ops%, })"
  (( after - before <= limit )) || fail "$what cost $((after - before)) requests, at most $limit expected: ${ops%, }"
}

before=$(of getattr)
names=()
for ((i = 0; i < 200; i++)); do names+=("$MNT/stats/file-$i"); done  # no glob: it would list them
# One getattr a name, and one for their directory.
counted 201 "stat of 200 names not yet known" quietly stat "${names[@]}"
(( $(of getattr) - before == 201 )) || fail "200 first stats sent $(( $(of getattr) - before )) getattr requests"
counted 3 "mkdir" mkdir "$MNT/made"
counted 7 "open(O_CREAT|O_EXCL) and close of a new file" \
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))' "$MNT/new"
counted 8 "touch of a new file" touch "$MNT/touched"
before=$(of readdir)
counted 1 "ls -la of 200 entries" quietly ls -la "$MNT/stats"
(( $(of readdir) - before == 1 )) || fail "the listing took more than one readdir"

# The existing-file safety of create stays: O_EXCL refuses, and a create without O_TRUNC keeps
# the bytes of a file that appeared in the served tree after the kernel looked its name up.
! stat "$MNT/appeared" 2>/dev/null || fail "a name that is not there was found"
echo kept >"$DATA/appeared"  # the kernel still holds the name for absent
python3 - "$MNT" <<'PYTHON' || fail "create over an existing file"
import errno, os, sys
mount = sys.argv[1]
try:
    os.open(os.path.join(mount, "appeared"), os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    sys.exit("O_EXCL opened an existing file")
except OSError as error:
    assert error.errno == errno.EEXIST, error
os.close(os.open(os.path.join(mount, "appeared"), os.O_CREAT | os.O_WRONLY))
PYTHON
[[ $(cat "$DATA/appeared") == kept ]] || fail "a create without O_TRUNC truncated an existing file"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
