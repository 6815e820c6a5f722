#!/usr/bin/env bash
# A helper whose answers are faulty but well framed: a listing with entries named "", ".", "..",
# "a/b" and one holding a NUL among good ones, and a status answer nested 100,000 levels deep. The
# mount serves the good entries, fails the one request, and goes on; a mount-config.json nested
# 200,000 levels deep is refused at start with the reason.
source "$(dirname "$0")/lib.sh"

cat >"$WORK/faulty-helper.js" <<'JS'
'use strict';
const readline = require('readline');
const modifiedAt = '2025-01-02T03:04:05.678Z';
const record = (path, name, isDirectory) => ({ path, name, isDirectory, size: 0, modifiedAt });
const good = ['first', '..x', 'last'];
const listing = JSON.stringify([
  record('/first', 'first', false), record('/e', '', false), record('/', '.', true),
  record('/', '..', true), record('/a/b', 'a/b', false), record('/n', 'n\u0000m', false),
  record('/..x', '..x', false), record('/last', 'last', false),
]);
const deep = '['.repeat(100000) + ']'.repeat(100000);
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  const id = JSON.stringify(request.id);
  const ok = (result) => process.stdout.write(`{"id":${id},"ok":true,"result":${result}}\n`);
  const name = (request.path || '').slice(1);
  if (request.op === 'ping' || request.op === 'statfs') ok('{}');
  else if (request.op === 'readdir' && request.path === '/') ok(listing);
  else if (request.op === 'getattr' && request.path === '/') ok(JSON.stringify(record('/', '/', true)));
  else if (request.op === 'getattr' && good.includes(name)) ok(JSON.stringify(record(request.path, name, false)));
  else if (request.op === 'getattr' && name === 'deep') ok(deep);
  else process.stdout.write(`{"id":${id},"ok":false,"error":{"message":"no","code":"ENOENT"}}\n`);
});
JS

write_config "$WORK/faulty-helper.js"
mount_volume
# Twice: the first lists through the kernel's readdirplus, the second from its cache or again.
for round in 1 2; do
  listed=$(ls -a1 "$MNT" | LC_ALL=C sort | tr '\n' ' ')
  [[ $listed == ". .. ..x first last " ]] || fail "round $round listed: $listed"
done
grep -q 'skipped an entry the helper named "n\\x00m"' "$LOG" || fail "the NUL name was not logged"
# The deep answer fails its own request; the next ones work.
if stat "$MNT/deep" >/dev/null 2>&1; then fail "stat of the deep answer succeeded"; fi
kill -0 "$VANTUFS_PID" || fail "vantufs died on the deep answer"
stat "$MNT/first" >/dev/null || fail "stat after the deep answer failed"
[[ $(ls -A "$MNT" | wc -l) == 3 ]] || fail "listing after the deep answer failed"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited $VANTUFS_STATUS"

# A configuration file nested too deep is refused with the reason, in the foreground and not.
{ printf '{"x":'; head -c 200000 /dev/zero | tr '\0' '['; head -c 200000 /dev/zero | tr '\0' ']'
  printf '}'; } >"$RESOURCE/mount-config.json"
for flags in "" "-f"; do
  status=0
  # shellcheck disable=SC2086
  timeout 30 "$VANTUFS" "$RESOURCE" "$MNT" $flags 2>"$WORK/start.txt" || status=$?
  [[ $status == 1 ]] || fail "a deep mount-config.json exited $status: $(cat "$WORK/start.txt")"
  grep -q "nested deeper than 256 levels" "$WORK/start.txt" ||
    fail "the terminal was not told why: $(cat "$WORK/start.txt")"
  ! mountpoint -q "$MNT" || fail "a refused start left a mount behind"
done
echo "PASS"
