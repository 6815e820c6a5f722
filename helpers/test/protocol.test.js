'use strict';
// The line protocol itself: framing, malformed input, large payloads and the end of input.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: delay } = require('node:timers/promises');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;
let helper;

before(() => {
  tree = temporaryDirectory('directory-helper-protocol-');
  helper = HelperSession.start(tree.directory);
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
});

test('two requests in one chunk get two answers, in order', async () => {
  helper.send('{"id":"a","op":"ping"}\n{"id":"b","op":"getattr","path":"\\/"}\n');
  assert.equal((await helper.answer('a')).ok, true);
  const second = await helper.answer('b');
  assert.equal(second.result.path, '/');
});

test('a request split over several chunks is read as one line', async () => {
  // The pauses only make separate reads likely; the answer is the same when chunks coalesce.
  const line = Buffer.from('{"id":"split","op":"mkdir","path":"/caf\u00e9 d\u00e9j\u00e0"}\r\n');
  const cuts = [0, 1, 9, 40, 41, line.length]; // byte 40 falls inside the first "é"
  for (let i = 1; i < cuts.length; i++) {
    helper.send(line.subarray(cuts[i - 1], cuts[i]));
    await delay(5);
  }
  assert.equal((await helper.answer('split')).ok, true);
  assert.ok(fs.statSync(path.join(tree.directory, 'caf\u00e9 d\u00e9j\u00e0')).isDirectory());
});

test('malformed lines are logged and not answered; requests without op fail', async () => {
  helper.send('not json\n{"op":"ping"}\n{"id":7,"op":"ping"}\n[1,2]\nnull\n\n   \n');
  helper.send('{"id":"no-op"}\n{"id":"bad-op","op":3}\n');
  assert.equal((await helper.answer('no-op')).error.code, 'EINVAL');
  assert.equal((await helper.answer('bad-op')).error.code, 'EINVAL');
  assert.equal((await helper.request({ op: 'ping' })).ok, true);
  await helper.stderrMatching(/not JSON[^]*without a string id/);
});

test('several MiB round-trip byte for byte in one write and one read', async () => {
  const data = crypto.randomBytes(5 * 1024 * 1024 + 7);
  const { handle } = await helper.ok({
    op: 'open',
    path: '/large.bin',
    flags: ['read', 'write', 'create', 'truncate'],
  });
  await helper.ok({ op: 'write', handle, offset: 0, dataBase64: data.toString('base64') });
  assert.ok(fs.readFileSync(path.join(tree.directory, 'large.bin')).equals(data));
  const whole = await helper.ok({ op: 'read', handle, offset: 0, length: data.length + 100 });
  assert.ok(Buffer.from(whole.dataBase64, 'base64').equals(data));
  const pieces = [];
  for (let offset = 0; offset < data.length; offset += 1 << 20) {
    const piece = await helper.ok({ op: 'read', handle, offset, length: 1 << 20 });
    pieces.push(Buffer.from(piece.dataBase64, 'base64'));
  }
  assert.ok(Buffer.concat(pieces).equals(data));
  await helper.ok({ op: 'release', handle });
});

test('end of input ends the helper with code 0, open handles and all', async () => {
  const other = HelperSession.start(tree.directory);
  const { handle } = await other.ok({ op: 'open', path: '/open.txt', flags: ['write', 'create'] });
  await other.ok({ op: 'write', handle, offset: 0, dataBase64: 'ZW5k' });
  // A last request without its newline is still answered.
  other.send('{"id":"last","op":"ping"}');
  assert.deepEqual(await other.end(), { code: 0, signal: null });
  assert.equal((await other.answer('last')).ok, true);
  assert.equal(fs.readFileSync(path.join(tree.directory, 'open.txt'), 'utf8'), 'end');
  assert.equal(other.stderr, '');
});

test('a helper without a directory to serve exits 1 with a message', async () => {
  for (const root of ['', path.join(tree.directory, 'missing')]) {
    const broken = HelperSession.start(root);
    assert.equal((await broken.end()).code, 1);
    assert.match(broken.stderr, /VANTU_REPO_ROOT|cannot serve/);
  }
});
