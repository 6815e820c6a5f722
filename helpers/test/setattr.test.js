'use strict';
// The "setattr" extension: every change of one request applied (size in place, owner, mode, both
// times to the nanosecond), answered with the record after it; a bad member refuses the whole
// request before anything changes; mkdir answers with the new directory's record; without the
// extension the operation does not exist.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;
let helper;
const at = (...parts) => path.join(tree.directory, ...parts);

before(() => {
  tree = temporaryDirectory('directory-helper-setattr-');
  fs.writeFileSync(at('file'), 'hello world');
  fs.mkdirSync(at('dir'));
  helper = HelperSession.start(tree.directory);
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
});

test('one request sets size, owner, mode and both times, and answers the new record', async () => {
  const { uid, gid } = fs.statSync(at('file'));
  const record = await helper.ok({
    op: 'setattr',
    path: '/file',
    size: 5,
    uid,
    gid,
    mode: 0o4751,
    atime: '2018-01-01T00:00:00.123456789Z',
    mtime: '2019-02-03T04:05:06.987654321Z',
  });
  const stats = fs.statSync(at('file'), { bigint: true });
  // The owner was given before the mode: its set-user-id bit stays.
  assert.equal(Number(stats.mode) & 0o7777, 0o4751);
  assert.equal(stats.atimeNs, 1514764800123456789n);
  assert.equal(stats.mtimeNs, 1549166706987654321n);
  assert.deepEqual(record, await helper.ok({ op: 'getattr', path: '/file' }));
  assert.equal(record.size, 5);
  assert.equal(record.mode, 0o4751);
  assert.equal(record.modifiedAt, '2019-02-03T04:05:06.987654321Z');

  // The modification time alone keeps the access time (to the microsecond); a directory's mode
  // alone.
  await helper.ok({ op: 'setattr', path: '/file', mtime: '2020-01-01T00:00:00.000000000Z' });
  const kept = fs.statSync(at('file'), { bigint: true }).atimeNs - 1514764800123456789n;
  assert.ok(kept > -1000n && kept < 1000n, `access time moved by ${kept} ns`);
  const directory = await helper.ok({ op: 'setattr', path: '/dir', mode: 0o700 });
  assert.equal(directory.mode, 0o700);
  assert.equal(directory.isDirectory, true);
  // Read last: reading sets the access time.
  assert.equal(fs.readFileSync(at('file'), 'utf8'), 'hello');
});

test('a request it cannot serve changes nothing', async () => {
  const before = fs.statSync(at('file'), { bigint: true });
  for (const [request, code] of [
    [{ path: '/file' }, 'EINVAL'],
    [{ path: '/file', size: 0, mode: 0o10000 }, 'EINVAL'],
    [{ path: '/file', size: 0, mtime: '2020-01-01T00:00:00Z' }, 'EINVAL'],
    [{ path: '/file', size: -1 }, 'EINVAL'],
    [{ path: '/file', mode: 0o600, uid: -3 }, 'EINVAL'],
    [{ path: '/missing', mode: 0o600 }, 'ENOENT'],
    [{ path: '/dir', size: 0 }, 'EISDIR'],
  ]) {
    await helper.fails({ op: 'setattr', ...request }, code);
  }
  const now = fs.statSync(at('file'), { bigint: true });
  assert.equal(now.size, before.size);
  assert.equal(now.mode, before.mode);
  assert.equal(now.mtimeNs, before.mtimeNs);
  assert.equal(fs.existsSync(at('missing')), false);
});

test('mkdir answers with the record of the new directory', async () => {
  const answer = await helper.ok({ op: 'mkdir', path: '/made', mode: 0o751 });
  assert.deepEqual(answer.record, await helper.ok({ op: 'getattr', path: '/made' }));
  assert.equal(answer.record.mode, 0o751);
});

test('without the extension there is no setattr, and mkdir answers nothing', async () => {
  const base = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'truncate,mode' });
  try {
    await base.fails({ op: 'setattr', path: '/file', mode: 0o600 }, 'ENOSYS');
    assert.equal(await base.ok({ op: 'mkdir', path: '/plain', mode: 0o700 }), undefined);
  } finally {
    assert.deepEqual(await base.end(), { code: 0, signal: null });
  }
});
