'use strict';
// The "owner" and "times" extensions: records carry owner, group and all three times; chown acts
// on the item itself; creations made for a user are theirs (the group of a set-group-id directory
// stays); utimes sets the access time, alone or beside the modification time.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

const asRoot = process.geteuid() === 0;
let tree;
let helper;
const at = (...parts) => path.join(tree.directory, ...parts);
const owner = (...parts) => {
  const stats = fs.lstatSync(at(...parts));
  return [stats.uid, stats.gid];
};

before(() => {
  tree = temporaryDirectory('directory-helper-owner-');
  fs.writeFileSync(at('file'), 'x');
  fs.symlinkSync('file', at('link'));
  fs.mkdirSync(at('shared'));
  helper = HelperSession.start(tree.directory);
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
});

test('records carry uid, gid, accessedAt and changedAt only where offered', async () => {
  const stats = fs.statSync(at('file'), { bigint: true });
  const record = await helper.ok({ op: 'getattr', path: '/file' });
  assert.equal(record.uid, Number(stats.uid));
  assert.equal(record.gid, Number(stats.gid));
  assert.match(record.accessedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/);
  assert.match(record.changedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/);
  const root = await helper.ok({ op: 'getattr', path: '/' });
  assert.equal(root.uid, Number(fs.statSync(tree.directory).uid));

  const base = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'mode' });
  try {
    const plain = await base.ok({ op: 'getattr', path: '/file' });
    for (const key of ['uid', 'gid', 'accessedAt', 'changedAt'])
      assert.equal(plain[key], undefined);
    await base.fails({ op: 'chown', path: '/file', uid: 0 }, 'ENOSYS');
    // Without "times" an atime is no reason to leave out the mtime.
    await base.fails({ op: 'utimes', path: '/file', atime: '2018-01-01T00:00:00.000Z' }, 'EINVAL');
  } finally {
    await base.end();
  }
});

test('utimes sets the access time alone or with the modification time, to the nanosecond', async () => {
  const before = fs.statSync(at('file'), { bigint: true });
  await helper.ok({ op: 'utimes', path: '/file', atime: '2018-01-01T00:00:00.123456789Z' });
  let after = fs.statSync(at('file'), { bigint: true });
  assert.equal(after.atimeNs, 1514764800123456789n);
  assert.equal(after.mtimeNs / 1000n, before.mtimeNs / 1000n); // kept, to the microsecond
  await helper.ok({
    op: 'utimes',
    path: '/file',
    atime: '2019-01-01T00:00:00.5Z',
    mtime: '2020-01-01T00:00:00.000000001Z',
  });
  after = fs.statSync(at('file'), { bigint: true });
  assert.equal(after.atimeNs, 1546300800500000000n);
  assert.equal(after.mtimeNs, 1577836800000000001n);
  const record = await helper.ok({ op: 'getattr', path: '/file' });
  assert.equal(record.accessedAt, '2019-01-01T00:00:00.500000000Z');
  // The modification time alone: the access time stays, cut to the microsecond, never rounded
  // into the next one.
  await helper.ok({ op: 'utimes', path: '/file', atime: '2019-01-01T00:00:00.250456789Z' });
  await helper.ok({ op: 'utimes', path: '/file', mtime: '2021-01-01T00:00:00.000000001Z' });
  after = fs.statSync(at('file'), { bigint: true });
  assert.equal(after.atimeNs / 1000n, 1546300800250456n);
  assert.equal(after.mtimeNs, 1609459200000000001n);
  await helper.fails({ op: 'utimes', path: '/file', atime: 'yesterday' }, 'EINVAL');
});

test('chown changes the item itself, never what a link names', { skip: !asRoot }, async () => {
  await helper.ok({ op: 'chown', path: '/file', uid: 1000, gid: 1001 });
  assert.deepEqual(owner('file'), [1000, 1001]);
  await helper.ok({ op: 'chown', path: '/file', gid: 1002 }); // one alone: the other stays
  assert.deepEqual(owner('file'), [1000, 1002]);
  await helper.ok({ op: 'chown', path: '/link', uid: 1003 });
  assert.deepEqual(owner('link'), [1003, 0]);
  assert.deepEqual(owner('file'), [1000, 1002]);
  await helper.fails({ op: 'chown', path: '/file' }, 'EINVAL');
  await helper.fails({ op: 'chown', path: '/file', uid: -1 }, 'EINVAL');
  await helper.fails({ op: 'chown', path: '/missing', uid: 0 }, 'ENOENT');
});

test(
  'a creation ends with the owner and bits asked for, whichever of them open(2) or mkdir(2) gave',
  { skip: !asRoot },
  async () => {
    // The helper runs as root (uid and gid 0) with the usual umask: each case leaves a different
    // part of what was asked for to be changed after the open.
    fs.mkdirSync(at('partly'));
    fs.mkdirSync(at('partly-setgid'));
    fs.chownSync(at('partly-setgid'), 0, 2000);
    fs.chmodSync(at('partly-setgid'), 0o2775);
    const cases = [
      // [directory, uid, gid, mode, expected [uid, gid], expected bits]
      ['partly', 0, 0, 0o644, [0, 0], 0o644], // all as made
      ['partly', 0, 0, 0o666, [0, 0], 0o666], // the umask took bits
      ['partly', 0, 3000, 0o640, [0, 3000], 0o640], // only the group differs
      ['partly', 3000, 0, 0o4755, [3000, 0], 0o4755], // the owner, then the bits past the chown
      ['partly-setgid', 0, 0, 0o644, [0, 2000], 0o644], // the directory's group stays
      ['partly-setgid', 0, 0, 0o2755, [0, 2000], 0o2755],
    ];
    const directories = [
      ['partly', 0, 0, 0o755, [0, 0], 0o755],
      ['partly', 0, 0, 0o777, [0, 0], 0o777],
      ['partly', 0, 3000, 0o750, [0, 3000], 0o750],
      ['partly', 3000, 0, 0o700, [3000, 0], 0o700],
      ['partly-setgid', 0, 0, 0o755, [0, 2000], 0o2755], // the bit passes on with the group
    ];
    for (const [index, [directory, uid, gid, mode, expected, bits]] of cases.entries()) {
      const name = `made-${index}`;
      const { handle } = await helper.ok({
        op: 'open',
        path: `/${directory}/${name}`,
        flags: ['write', 'create', 'exclusive'],
        mode,
        uid,
        gid,
      });
      await helper.ok({ op: 'release', handle });
      assert.deepEqual(owner(directory, name), expected, `case ${index}`);
      assert.equal(fs.statSync(at(directory, name)).mode & 0o7777, bits, `case ${index}`);
    }
    for (const [index, [directory, uid, gid, mode, expected, bits]] of directories.entries()) {
      const name = `made-dir-${index}`;
      await helper.ok({ op: 'mkdir', path: `/${directory}/${name}`, mode, uid, gid });
      assert.deepEqual(owner(directory, name), expected, `directory case ${index}`);
      assert.equal(fs.statSync(at(directory, name)).mode & 0o7777, bits, `directory case ${index}`);
    }
  },
);

test(
  'creations made for a user are theirs, as a local disk makes them',
  { skip: !asRoot },
  async () => {
    const caller = { uid: 1000, gid: 1000 };
    const { handle } = await helper.ok({
      op: 'open',
      path: '/shared/mine',
      flags: ['write', 'create', 'exclusive'],
      mode: 0o4755,
      ...caller,
    });
    await helper.ok({ op: 'release', handle });
    assert.deepEqual(owner('shared', 'mine'), [1000, 1000]);
    assert.equal(fs.statSync(at('shared', 'mine')).mode & 0o7777, 0o4755); // kept past the chown
    await helper.ok({ op: 'mkdir', path: '/shared/dir', mode: 0o700, ...caller });
    assert.deepEqual(owner('shared', 'dir'), [1000, 1000]);
    await helper.ok({ op: 'symlink', path: '/shared/ln', target: 'mine', ...caller });
    assert.deepEqual(owner('shared', 'ln'), [1000, 1000]);
    // A link makes no new item: the file stays its owner's, whoever links it.
    await helper.ok({
      op: 'link',
      path: '/shared/again',
      target: '/shared/mine',
      uid: 2000,
      gid: 2000,
    });
    assert.deepEqual(owner('shared', 'mine'), [1000, 1000]);

    // In a set-group-id directory the directory's group stays, and a new directory keeps the bit.
    fs.mkdirSync(at('setgid'));
    fs.chownSync(at('setgid'), 0, 2000);
    fs.chmodSync(at('setgid'), 0o2775);
    await helper.ok({ op: 'mkdir', path: '/setgid/sub', mode: 0o755, ...caller });
    assert.deepEqual(owner('setgid', 'sub'), [1000, 2000]);
    assert.equal(fs.statSync(at('setgid', 'sub')).mode & 0o7777, 0o2755);
    const opened = await helper.ok({
      op: 'open',
      path: '/setgid/f',
      flags: ['write', 'create'],
      ...caller,
    });
    await helper.ok({ op: 'release', handle: opened.handle });
    assert.deepEqual(owner('setgid', 'f'), [1000, 2000]);
    await helper.ok({ op: 'symlink', path: '/setgid/ln', target: 'f', ...caller });
    assert.deepEqual(owner('setgid', 'ln'), [1000, 2000]);
  },
);
