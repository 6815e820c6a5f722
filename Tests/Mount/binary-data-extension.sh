#!/usr/bin/env bash
# File data through a mount, compared with cmp against the same file in a plain directory: a
# 1 GiB file written and read back with 1 MiB blocks over "binary-data", and a smaller one over
# base64 with a helper that offers nothing. Then a helper that announces more raw bytes than it
# sends and exits: the read fails with EIO, and vantufs neither hangs nor crashes.
# The gigabyte it moves can push a small file's pages out of the page cache on a machine with
# little memory, under the tests that count what the caches spare; it tries both protocols itself.
# test-tags: kernel-caches one-protocol
source "$(dirname "$0")/lib.sh"
write_config

# round_trip MIB: writes and reads back a file of MIB MiB of random bytes, checking both ways.
round_trip() {
  local mebibytes=$1
  head -c $((mebibytes << 20)) /dev/urandom >"$PLAIN/big"
  dd if="$PLAIN/big" of="$MNT/big" bs=1M status=none conv=fsync || fail "writing $mebibytes MiB"
  cmp "$PLAIN/big" "$DATA/big" || fail "the served file differs after writing $mebibytes MiB"
  # Read through the helper, not from the page cache of the write.
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  cmp "$PLAIN/big" <(dd if="$MNT/big" bs=1M status=none) ||
    fail "reading $mebibytes MiB back differs"
  # Unaligned pieces: a read that starts and ends inside blocks.
  cmp <(tail -c +12345 "$PLAIN/big" | head -c 3000001) \
    <(tail -c +12345 "$MNT/big" | head -c 3000001) || fail "an unaligned read differs"
  rm "$MNT/big" "$PLAIN/big"
}

mount_volume
grep -q "helper offers extensions: .*binary-data" "$LOG" || fail "binary-data was not offered"
round_trip 1024
unmount_volume

VANTU_HELPER_EXTENSIONS=none mount_volume
round_trip 64
unmount_volume

cat >"$WORK/short-helper.js" <<'JS'
'use strict';
// Offers binary-data, then answers the first read with 10 of the 100 bytes it announces and exits.
const readline = require('readline');
const modifiedAt = '2025-01-02T03:04:05.678Z';
const record = (path, isDirectory) =>
  ({ path, name: path.slice(1) || '/', isDirectory, size: isDirectory ? 0 : 100, modifiedAt });
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  const id = JSON.stringify(request.id);
  const ok = (result) => process.stdout.write(`{"id":${id},"ok":true,"result":${JSON.stringify(result)}}\n`);
  if (request.op === 'ping') ok({ extensions: ['binary-data'] });
  else if (request.op === 'statfs') ok({});
  else if (request.op === 'getattr') ok(record(request.path, request.path === '/'));
  else if (request.op === 'readdir') ok([record('/file', false)]);
  else if (request.op === 'open') ok({ handle: 1 });
  else if (request.op === 'read') {
    process.stdout.write(`{"id":${id},"ok":true,"dataLength":100}\n0123456789`, () => process.exit(0));
  } else ok({});
});
JS
write_config "$WORK/short-helper.js"
mount_volume -o request_timeout=5
started=$(now)
if output=$(timeout 20 cat "$MNT/file" 2>&1); then fail "a short binary answer read as: $output"; fi
[[ $output == *"Input/output error"* ]] || fail "a short binary answer failed with: $output"
awk -v s="$(elapsed "$started")" 'BEGIN { exit !(s < 10) }' || fail "the failed read took too long"
kill -0 "$VANTUFS_PID" 2>/dev/null || fail "vantufs exited after a short binary answer"
ls "$MNT" >/dev/null 2>&1 || true  # later requests fail at once, with the helper gone
unmount_volume
[[ $VANTUFS_STATUS != hung ]] || fail "vantufs hung after a short binary answer"
echo "PASS: 1 GiB raw and 64 MiB base64 round trips exact; a short binary answer fails with EIO"
