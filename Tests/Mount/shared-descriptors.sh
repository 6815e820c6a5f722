#!/usr/bin/env bash
# Reads served from the reference helper's own descriptors: a big file read whole and at random
# places with direct I/O, compared with the plain directory, while the trace shows the reads
# served locally and no read exchange; writes through the helper (and beside it, on the served
# directory) seen by the next read of a file held open for reading. Then the same reads through
# fault-proxy.js, which passes on the helper's ping answer naming the helper's process, not its
# own: the offer is declined and every read is an exchange. A helper that offers nothing sends
# neither the process id nor a descriptor.
# Drops the page cache and tries the offered and the base protocol itself.
# test-tags: kernel-caches one-protocol
source "$(dirname "$0")/lib.sh"
TRACE=$WORK/trace

head -c $((48 << 20)) /dev/urandom >"$PLAIN/big"
cp "$PLAIN/big" "$DATA/big"
size=$(stat -c %s "$PLAIN/big")

# read_everything: the big file read whole from the mount and 300 random 4 KiB pieces of it with
# direct I/O, each compared with the plain directory's.
read_everything() {
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  cmp "$PLAIN/big" "$MNT/big" || fail "the big file read from the mount differs"
  local i block
  for ((i = 0; i < 300; i++)); do
    block=$((SRANDOM % (size / 4096)))
    cmp <(dd if="$PLAIN/big" bs=4096 skip="$block" count=1 status=none) \
      <(dd if="$MNT/big" bs=4096 skip="$block" count=1 iflag=direct status=none) ||
      fail "block $block read with direct I/O differs"
  done
  # The last piece is short; past the end there is nothing.
  cmp <(tail -c 1000 "$PLAIN/big") <(dd if="$MNT/big" bs=1 skip=$((size - 1000)) status=none) ||
    fail "the end of the file differs"
  [[ -z $(dd if="$MNT/big" bs=4096 skip=$((size / 4096 + 10)) count=1 iflag=direct status=none) ]] ||
    fail "a read past the end gave bytes"
}
local_reads() { grep -c '# local read of handle' "$TRACE" || true; }
read_exchanges() { grep -c '"op":"read"' "$TRACE" || true; }

write_config
mount_volume -o trace="$TRACE"
grep -q "helper offers extensions: .*shared-descriptors" "$LOG" || fail "shared-descriptors not offered"
read_everything
(($(read_exchanges) == 0)) || fail "$(read_exchanges) reads went to the helper"
(($(local_reads) > 300)) || fail "only $(local_reads) reads were served locally"
measure "$(local_reads) reads served from the helper's descriptor, $(read_exchanges) exchanged"

# Writes through the mount, and to the served file itself, reach the same inode the copy reads:
# each is seen by the next direct read of the file held open for reading.
exec 3<"$MNT/big"
for ((i = 0; i < 20; i++)); do
  block=$((SRANDOM % (size / 4096)))
  head -c 4096 /dev/urandom >"$WORK/piece"
  if ((i % 2 == 0)); then
    dd if="$WORK/piece" of="$MNT/big" bs=4096 seek="$block" conv=notrunc oflag=direct status=none
  else
    dd if="$WORK/piece" of="$DATA/big" bs=4096 seek="$block" conv=notrunc status=none
  fi
  cmp "$WORK/piece" <(dd if="$MNT/big" bs=4096 skip="$block" count=1 iflag=direct status=none) ||
    fail "write $i at block $block was not seen by the next read"
done
exec 3<&-
cp "$DATA/big" "$PLAIN/big"
# Readers beside a writer that keeps extending the file: each reader finds what was written.
(for ((i = 0; i < 200; i++)); do printf 'line %05d\n' "$i"; done) >"$PLAIN/growing"
: >"$MNT/growing"
(for ((i = 0; i < 200; i++)); do printf 'line %05d\n' "$i"; done >>"$MNT/growing") &
writer=$!
while kill -0 "$writer" 2>/dev/null; do
  dd if="$MNT/growing" bs=64K iflag=direct status=none | head -c 11000 >"$WORK/seen" || true
  cmp -s "$WORK/seen" <(head -c "$(stat -c %s "$WORK/seen")" "$PLAIN/growing") ||
    fail "a read beside the writer found what was never written"
done
wait "$writer"
cmp "$PLAIN/growing" <(dd if="$MNT/growing" bs=64K iflag=direct status=none) ||
  fail "the file written beside the readers differs"
unmount_volume

# A proxy between vantufs and the helper forwards the helper's offer with the helper's process id.
export VANTU_TEST_REAL_HELPER=$HELPER
write_config "$HERE/fault-proxy.js"
: >"$TRACE"
mount_volume -o trace="$TRACE"
grep -q "declined the helper's shared-descriptors offer: the offer names process [0-9]*, not the helper's own" "$LOG" ||
  fail "the proxied offer was not declined"
read_everything
(($(read_exchanges) > 300)) || fail "only $(read_exchanges) reads went to the helper through the proxy"
(($(local_reads) == 0)) || fail "$(local_reads) reads were served from another process's descriptor"
unmount_volume
unset VANTU_TEST_REAL_HELPER

# The base protocol: the same bytes as before, neither the process id nor a descriptor.
write_config
: >"$TRACE"
VANTU_HELPER_EXTENSIONS=none mount_volume -o trace="$TRACE"
read_everything
! grep -q 'processId\|"descriptor"' "$TRACE" || fail "a base helper's answers carry descriptors"
(($(local_reads) == 0 && $(read_exchanges) > 300)) || fail "base-protocol reads were not exchanges"
unmount_volume
