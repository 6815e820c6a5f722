#!/usr/bin/env bash
# What everyday calls cost in helper requests, counted by a proxy in front of the reference
# helper: an entry reply carries the attributes of the record its lookup or creation just got,
# and a new file is created and opened without asking the helper twice for the same thing.
# Another test dropping the kernel's caches would add lookups to the counts.
# test-tags: kernel-caches
source "$(dirname "$0")/lib.sh"
export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_OP_LOG=$WORK/ops.log
export VANTU_TEST_PATH_LOG=$WORK/paths.log
: >"$VANTU_TEST_OP_LOG"
write_config "$HERE/counting-helper.js"
for attempt in 0 1 2; do
  mkdir "$DATA/stats$attempt"
  for ((i = 0; i < 200; i++)); do : >"$DATA/stats$attempt/file-$i"; done
done
# Long timeouts: a directory whose entry expired in the middle of a run would be looked up again,
# and the counts would depend on the machine's speed.
mount_volume -o attr_timeout=3600,entry_timeout=3600

requests() { wc -l <"$VANTU_TEST_OP_LOG"; }

# counted LIMIT WHAT STEP: runs `STEP ATTEMPT` (each attempt on names of its own) until one costs
# at most LIMIT requests, three times at most. Other work on the machine can make the kernel drop
# cached entries, which adds lookups now and then; a step that costs too much costs it every time.
counted() {
  local limit=$1 what=$2 step=$3 attempt before after ops
  for attempt in 0 1 2; do
    before=$(requests)
    "$step" "$attempt" || fail "$what failed"
    after=$(requests)
    ops=$(sed -n "$((before + 1)),${after}p" "$VANTU_TEST_OP_LOG" | sort | uniq -c |
          awk '{ printf "%s %s, ", $1, $2 }')
    measure "$what: $((after - before)) requests (${ops%, })"
    (( after - before <= limit )) && return 0
  done
  fail "$what cost $((after - before)) requests, at most $limit expected: ${ops%, }"
}

# No glob, which would list them.
stat_names() {
  local names=() i
  for ((i = 0; i < 200; i++)); do names+=("$MNT/stats$1/file-$i"); done
  stat "${names[@]}" >/dev/null
}
make_directory() { mkdir "$MNT/made$1"; }
create_exclusively() {
  python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))' \
    "$MNT/new$1"
}
touch_new() { touch "$MNT/touched$1"; }
# What git does for each file it makes: a stat that finds nothing, then an exclusive create, which
# the kernel always looks up again; the second lookup is answered from the first.
create_after_stat() {
  python3 -c '
import os, sys
try:
    os.stat(sys.argv[1])
    sys.exit("found")
except FileNotFoundError:
    pass
os.close(os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))' "$MNT/looked$1"
}
# What tar does for each file it extracts: its times, its owner (the one it has) and its mode.
# extract_to PATH [RECORDS]: the file's bytes as RECORDS writes of 10 KiB, as tar writes them
# (the default: one short write).
extract_to() {
  python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
records = int(sys.argv[2])
for _ in range(records):
    os.write(fd, b"x" * 10240)
if records == 0:
    os.write(fd, b"x\n")
os.utime(fd, ns=(0, 1_500_000_000_000_000_000))
os.fchown(fd, os.getuid(), os.getgid())
os.fchmod(fd, 0o644)
os.close(fd)' "$1" "${2:-0}"
}
extract_one() { extract_to "$MNT/extracted$1"; }
# Every write(2) is one request, though most of tar's end or start inside a page.
extract_records() { extract_to "$MNT/records$1" 3; }
# A directory made as tar makes it, then a file in it: a name in a directory the mount has just
# made needs no lookup (the kernel may forget the new directory and look it up again, though).
extract_in_new_directory() { mkdir "$MNT/fresh$1" && extract_to "$MNT/fresh$1/file"; }

# Counted by path. Each name costs one getattr; under heavy load elsewhere on the machine the
# kernel has been seen to ask for a few names a second time (up to 217 for 200 in a full parallel
# run), so the bound is 1.25 a name: asking the helper twice for every entry reply costs 400.
: >"$VANTU_TEST_PATH_LOG"
stat_names 0
asked=$(grep -c '^getattr /stats0/file-' "$VANTU_TEST_PATH_LOG" || true)
distinct=$(grep '^getattr /stats0/file-' "$VANTU_TEST_PATH_LOG" | sort -u | wc -l)
measure "stat of 200 names not yet known: $asked getattr for the names," \
  "$(grep -c '^getattr /stats0$' "$VANTU_TEST_PATH_LOG" || true) for their directory," \
  "$(grep -vc '^getattr /stats0' "$VANTU_TEST_PATH_LOG" || true) other requests"
((distinct == 200 && asked <= 250)) || fail "200 first stats sent $asked getattr for the names"
((  $(grep -vc '^getattr /stats0' "$VANTU_TEST_PATH_LOG" || true) == 0 )) ||
  fail "200 first stats sent other requests too"
# With "setattr" the mkdir answers with the new directory's record.
if offers setattr; then
  counted 2 "mkdir" make_directory
else
  counted 3 "mkdir" make_directory
fi
# A helper offering exclusive and open-record makes a new file in one request; the base protocol
# looks the name up before its truncating open and asks for the new file's status after it.
if offers exclusive && offers open-record; then
  counted 5 "open(O_CREAT|O_EXCL) and close of a new file" create_exclusively
  counted 3 "stat of a missing name, then its exclusive creation" create_after_stat
  counted 6 "touch of a new file" touch_new
  # The status answering the times serves the kernel's own status request before the chown and
  # that chown's: one request for the three. With "owner" the chown is a request of its own, and
  # so is the status after it. With "setattr" each change is one request answered with the
  # record, and the chown to the owner the file has is answered from it: the lookup, the open,
  # the write, the times, the mode and the release.
  # The kernel asks for security.capability before a mount's first write, once: asked here.
  echo warm >"$MNT/warm"
  # (The kernel may forget a new directory and look it up again: one request more than the 7 a
  # directory and a file in it cost.)
  if offers setattr && offers owner; then
    counted 6 "a file extracted as tar does" extract_one
    counted 8 "a file of three 10 KiB writes extracted as tar does" extract_records
    counted 8 "a directory and a file in it extracted as tar does" extract_in_new_directory
  elif offers owner; then
    counted 10 "a file extracted as tar does" extract_one
  else
    counted 8 "a file extracted as tar does" extract_one
  fi
else
  counted 7 "open(O_CREAT|O_EXCL) and close of a new file" create_exclusively
  counted 8 "touch of a new file" touch_new
  counted 12 "a file extracted as tar does" extract_one
  counted 14 "a file of three 10 KiB writes extracted as tar does" extract_records
fi
readdirs() { grep -c '^readdir$' "$VANTU_TEST_OP_LOG" || true; }
before=$(readdirs)
ls -la "$MNT/stats1" >/dev/null || fail "ls -la failed"
measure "ls -la of 200 entries: $(($(readdirs) - before)) readdir"
(($(readdirs) - before == 1)) || fail "a listing of 200 entries took $(($(readdirs) - before)) readdir"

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
