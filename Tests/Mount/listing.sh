#!/usr/bin/env bash
# Large directories list in linear time: one enumeration (one readdir reaching the helper) per
# listing of a 10,000-entry directory, whatever the number of kernel reads; ls -la and find
# complete with every entry.
source "$(dirname "$0")/lib.sh"
export VANTU_TEST_REAL_HELPER=$HELPER VANTU_TEST_OP_LOG=$WORK/ops.log
: >"$VANTU_TEST_OP_LOG"
write_config "$HERE/counting-helper.js"

mkdir "$DATA/thousand" "$DATA/tenthousand"
for ((i = 0; i < 1000; i++)); do : >"$DATA/thousand/entry-$i"; done
for ((i = 0; i < 10000; i++)); do printf '%d' "$i" >"$DATA/tenthousand/entry-with-a-longer-name-$i"; done
mount_volume

readdirs() { grep -c '^readdir$' "$VANTU_TEST_OP_LOG" || true; }
getattrs() { grep -c '^getattr$' "$VANTU_TEST_OP_LOG" || true; }

before=$(readdirs)
start=$(now)
count=$(ls -f "$MNT/tenthousand" | wc -l)
measure "ls -f of 10,000 entries: $(elapsed "$start") s"
[[ $count == 10002 ]] || fail "ls -f listed $count entries, expected 10002"
[[ $(($(readdirs) - before)) == 1 ]] ||
  fail "one listing of 10,000 entries took $(($(readdirs) - before)) enumerations"

for directory in thousand tenthousand; do
  before=$(readdirs)
  beforeStats=$(getattrs)
  start=$(now)
  lines=$(ls -la "$MNT/$directory" | wc -l)
  measure "ls -la of $directory entries: $(elapsed "$start") s, $(($(readdirs) - before)) readdir and $(($(getattrs) - beforeStats)) getattr requests"
  expected=$(($(ls -A "$DATA/$directory" | wc -l) + 3))
  [[ $lines == "$expected" ]] || fail "ls -la $directory gave $lines lines, expected $expected"
  [[ $(($(readdirs) - before)) == 1 ]] || fail "ls -la $directory took more than one enumeration"
done

# A second listing opens a new stream: one more enumeration, and it sees changes.
: >"$MNT/tenthousand/new-entry"
before=$(readdirs)
ls -f "$MNT/tenthousand" | grep -qx new-entry || fail "a new entry is missing from the listing"
[[ $(($(readdirs) - before)) == 1 ]] || fail "the second listing took more than one enumeration"

start=$(now)
found=$(find "$MNT" | wc -l)
measure "find over 11,003 entries: $(elapsed "$start") s"
[[ $found == $(find "$DATA" | wc -l) ]] || fail "find saw $found entries"
diff <(ls "$DATA/tenthousand") <(ls "$MNT/tenthousand") || fail "the names differ"
[[ $(cat "$MNT/tenthousand/entry-with-a-longer-name-9999") == 9999 ]] || fail "wrong contents"

unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS after the unmount"
echo PASS
