'use strict';
// Every operation's main path and its failures, against the real helper on a temporary tree.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

const sharedDate = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
let tree;
let helper;

before(() => {
  tree = temporaryDirectory('directory-helper-ops-');
  const root = tree.directory;
  fs.writeFileSync(path.join(root, 'hello.txt'), 'hello, world\n');
  fs.mkdirSync(path.join(root, 'docs'));
  fs.writeFileSync(path.join(root, 'docs', 'a.md'), 'A');
  fs.mkdirSync(path.join(root, 'docs', 'deep'));
  // Times in the base protocol's form: the nanosecond form has tests of its own.
  helper = HelperSession.start(root, { VANTU_HELPER_EXTENSIONS: 'truncate,space,mode' });
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
});

const at = (...parts) => path.join(tree.directory, ...parts);

test('ping and statfs answer with plain values', async () => {
  await helper.ok({ op: 'ping' });
  const counts = await helper.ok({ op: 'statfs' });
  for (const key of ['files', 'directories', 'bytes']) assert.ok(Number.isSafeInteger(counts[key]));
});

test('getattr describes the root, a file and a directory', async () => {
  const root = await helper.ok({ op: 'getattr', path: '/' });
  assert.equal(root.path, '/');
  assert.equal(root.name, '/');
  assert.equal(root.isDirectory, true);
  assert.match(root.modifiedAt, sharedDate);

  const file = await helper.ok({ op: 'getattr', path: '/hello.txt' });
  const stats = fs.statSync(at('hello.txt'));
  assert.deepEqual(file, {
    path: '/hello.txt',
    name: 'hello.txt',
    isDirectory: false,
    size: 13,
    modifiedAt: new Date(Math.floor(stats.mtimeMs)).toISOString(),
    mode: stats.mode & 0o7777,
    allocatedBytes: stats.blocks * 512,
  });

  const directory = await helper.ok({ op: 'getattr', path: '/docs/deep' });
  assert.equal(directory.path, '/docs/deep');
  assert.equal(directory.name, 'deep');
  assert.equal(directory.isDirectory, true);
});

test('readdir lists full paths and names, without . and ..', async () => {
  const byName = (a, b) => a.name.localeCompare(b.name);
  const top = (await helper.ok({ op: 'readdir', path: '/' })).sort(byName);
  assert.deepEqual(
    top.map((e) => [e.path, e.name, e.isDirectory]),
    [
      ['/docs', 'docs', true],
      ['/hello.txt', 'hello.txt', false],
    ],
  );
  assert.equal(top[1].size, 13);
  assert.match(top[1].modifiedAt, sharedDate);
  const docs = (await helper.ok({ op: 'readdir', path: '/docs' })).sort(byName);
  assert.deepEqual(
    docs.map((e) => e.path),
    ['/docs/a.md', '/docs/deep'],
  );
  assert.deepEqual(await helper.ok({ op: 'readdir', path: '/docs/deep' }), []);
});

test('open, write, flush, read and release follow the flag words', async () => {
  const create = ['write', 'create', 'truncate'];
  const { handle } = await helper.ok({ op: 'open', path: '/new.bin', flags: create });
  assert.ok(Number.isSafeInteger(handle));
  const data = Buffer.from('0123456789');
  await helper.ok({ op: 'write', handle, offset: 0, dataBase64: data.toString('base64') });
  await helper.ok({ op: 'write', handle, offset: 20, dataBase64: 'QUI=' });
  await helper.ok({ op: 'write', handle, offset: 0, dataBase64: '' });
  await helper.ok({ op: 'flush', handle });
  await helper.ok({ op: 'release', handle });
  const expected = Buffer.concat([data, Buffer.alloc(10), Buffer.from('AB')]);
  assert.deepEqual(fs.readFileSync(at('new.bin')), expected);

  // ["write", "create"] keeps the content; "truncate" empties the file.
  const keep = await helper.ok({ op: 'open', path: '/new.bin', flags: ['write', 'create'] });
  await helper.ok({ op: 'write', handle: keep.handle, offset: 1, dataBase64: 'eA==' });
  await helper.ok({ op: 'release', handle: keep.handle });
  assert.equal(fs.readFileSync(at('new.bin'), 'latin1').slice(0, 3), '0x2');
  const fresh = await helper.ok({ op: 'open', path: '/fresh.txt', flags: ['write', 'create'] });
  await helper.ok({ op: 'release', handle: fresh.handle });
  assert.equal(fs.readFileSync(at('fresh.txt'), 'utf8'), '');
  const empty = await helper.ok({ op: 'open', path: '/new.bin', flags: create });
  await helper.ok({ op: 'release', handle: empty.handle });
  assert.equal(fs.statSync(at('new.bin')).size, 0);

  // Reads return up to length bytes: fewer at the end, none past it.
  const reader = await helper.ok({ op: 'open', path: '/hello.txt', flags: ['read'] });
  const read = async (offset, length) => {
    const answer = await helper.ok({ op: 'read', handle: reader.handle, offset, length });
    return Buffer.from(answer.dataBase64, 'base64').toString();
  };
  assert.equal(await read(0, 5), 'hello');
  assert.equal(await read(7, 100), 'world\n');
  assert.equal(await read(13, 10), '');
  assert.equal(await read(1000, 10), '');
  assert.equal(await read(0, 2 ** 50), 'hello, world\n');
  await helper.ok({ op: 'release', handle: reader.handle });
  await helper.fails({ op: 'read', handle: reader.handle, offset: 0, length: 1 }, 'EBADF');
  await helper.fails({ op: 'release', handle: reader.handle }, 'EBADF');
});

test('mkdir, rename and unlink change the namespace', async () => {
  await helper.ok({ op: 'mkdir', path: '/made' });
  assert.ok(fs.statSync(at('made')).isDirectory());
  fs.writeFileSync(at('one.txt'), 'one');
  fs.writeFileSync(at('two.txt'), 'two');

  await helper.ok({ op: 'rename', oldPath: '/one.txt', newPath: '/made/one.txt' });
  assert.equal(fs.readFileSync(at('made', 'one.txt'), 'utf8'), 'one');
  await helper.ok({ op: 'rename', oldPath: '/two.txt', newPath: '/made/one.txt' });
  assert.equal(fs.readFileSync(at('made', 'one.txt'), 'utf8'), 'two');
  assert.equal(fs.existsSync(at('two.txt')), false);
  await helper.ok({ op: 'rename', oldPath: '/made', newPath: '/docs/made' });

  await helper.fails({ op: 'unlink', path: '/docs/made' }, 'ENOTEMPTY');
  await helper.ok({ op: 'unlink', path: '/docs/made/one.txt' });
  await helper.ok({ op: 'unlink', path: '/docs/made' });
  assert.equal(fs.existsSync(at('docs', 'made')), false);
});

test('chmod sets mode bits; utimes sets the modification time, keeps the access time', async () => {
  fs.writeFileSync(at('times.txt'), 'x');
  await helper.ok({ op: 'chmod', path: '/times.txt', mode: 0o640 });
  assert.equal(fs.statSync(at('times.txt')).mode & 0o7777, 0o640);
  await helper.ok({ op: 'chmod', path: '/docs', mode: 0o40750 });
  assert.equal(fs.statSync(at('docs')).mode & 0o7777, 0o750);

  const atime = new Date('2001-02-03T04:05:06.000Z');
  fs.utimesSync(at('times.txt'), atime, atime);
  const mtime = '2025-03-04T05:06:07.890Z';
  await helper.ok({ op: 'utimes', path: '/times.txt', mtime });
  const stats = fs.statSync(at('times.txt'));
  assert.equal(stats.mtime.toISOString(), mtime);
  assert.equal(stats.atime.toISOString(), atime.toISOString());
  assert.equal((await helper.ok({ op: 'getattr', path: '/times.txt' })).modifiedAt, mtime);
  // Each of these comes back the same through getattr, not a millisecond early, and the file
  // keeps exactly that millisecond, not a microsecond beside it, before 1970 as after.
  const dates = [
    '2020-01-02T03:04:05.678Z',
    '2038-01-19T03:14:08.001Z',
    '1969-12-31T23:59:59.500Z',
    '1969-12-31T23:59:58.500Z',
    '1950-06-07T08:09:10.001Z',
    '2200-12-31T23:59:59.999Z',
  ];
  for (const date of dates) {
    await helper.ok({ op: 'utimes', path: '/times.txt', mtime: date });
    assert.equal((await helper.ok({ op: 'getattr', path: '/times.txt' })).modifiedAt, date);
    const { mtimeNs } = fs.statSync(at('times.txt'), { bigint: true });
    assert.equal(mtimeNs, BigInt(Date.parse(date)) * 1000000n, date);
  }
});

// A file's time is reported cut to its millisecond, never carried into the next one: in
// milliseconds as a double, 1700000000.9999999 s is already 1700000001000.
test('getattr and readdir cut nanosecond file times to the millisecond below', async () => {
  fs.mkdirSync(at('fine-times'));
  const cases = [
    ['@1700000000.9999999', '2023-11-14T22:13:20.999Z'],
    ['@1577966400.123456789', '2020-01-02T12:00:00.123Z'],
    ['@-0.0000001', '1969-12-31T23:59:59.999Z'],
    ['@-1.5', '1969-12-31T23:59:58.500Z'],
  ];
  for (const [index, [time]] of cases.entries()) {
    fs.writeFileSync(at('fine-times', `f${index}`), '');
    execFileSync('touch', ['-d', time, at('fine-times', `f${index}`)]);
  }
  const listed = new Map(
    (await helper.ok({ op: 'readdir', path: '/fine-times' })).map(({ name, modifiedAt }) => [
      name,
      modifiedAt,
    ]),
  );
  for (const [index, [time, expected]] of cases.entries()) {
    const record = await helper.ok({ op: 'getattr', path: `/fine-times/f${index}` });
    assert.equal(record.modifiedAt, expected, time);
    assert.equal(listed.get(`f${index}`), expected, time);
  }
});

test('failures carry the POSIX code name', async () => {
  fs.writeFileSync(at('exists.txt'), '');
  // Opening a FIFO would wait for a writer and stall every later request: its type is refused
  // before any open of it runs.
  execFileSync('mkfifo', [at('pipe')]);
  const cases = [
    [{ op: 'open', path: '/pipe', flags: ['read'] }, 'EINVAL'],
    [{ op: 'open', path: '/pipe', flags: ['write', 'create'] }, 'EINVAL'],
    [{ op: 'getattr', path: '/missing' }, 'ENOENT'],
    [{ op: 'readdir', path: '/missing' }, 'ENOENT'],
    [{ op: 'open', path: '/missing', flags: ['read'] }, 'ENOENT'],
    [{ op: 'open', path: '/missing/new', flags: ['write', 'create'] }, 'ENOENT'],
    [{ op: 'unlink', path: '/missing' }, 'ENOENT'],
    [{ op: 'rename', oldPath: '/missing', newPath: '/elsewhere' }, 'ENOENT'],
    [{ op: 'chmod', path: '/missing', mode: 0o644 }, 'ENOENT'],
    [{ op: 'utimes', path: '/missing', mtime: '2025-03-04T05:06:07.890Z' }, 'ENOENT'],
    [{ op: 'mkdir', path: '/docs' }, 'EEXIST'],
    [{ op: 'mkdir', path: '/exists.txt' }, 'EEXIST'],
    [{ op: 'mkdir', path: '/' }, 'EEXIST'],
    [{ op: 'unlink', path: '/docs' }, 'ENOTEMPTY'],
    [{ op: 'getattr', path: '/exists.txt/inside' }, 'ENOTDIR'],
    [{ op: 'readdir', path: '/exists.txt' }, 'ENOTDIR'],
    [{ op: 'mkdir', path: '/exists.txt/inside' }, 'ENOTDIR'],
    [{ op: 'rename', oldPath: '/docs', newPath: '/exists.txt' }, 'ENOTDIR'],
    [{ op: 'open', path: '/docs', flags: ['read'] }, 'EISDIR'],
    [{ op: 'open', path: '/docs', flags: ['write', 'create'] }, 'EISDIR'],
    [{ op: 'rename', oldPath: '/exists.txt', newPath: '/docs' }, 'EISDIR'],
    [{ op: 'open', path: '/exists.txt', flags: ['append'] }, 'EINVAL'],
    [{ op: 'open', path: '/exists.txt', flags: ['create'] }, 'EINVAL'],
    [{ op: 'open', path: '/exists.txt', flags: ['read', 'truncate'] }, 'EINVAL'],
    [{ op: 'open', path: '/exists.txt' }, 'EINVAL'],
    [{ op: 'read', handle: 999, offset: 0, length: 1 }, 'EBADF'],
    [{ op: 'write', handle: 999, offset: 0, dataBase64: '' }, 'EBADF'],
    [{ op: 'flush', handle: 999 }, 'EBADF'],
    [{ op: 'release', handle: 'one' }, 'EBADF'],
    [{ op: 'chmod', path: '/exists.txt', mode: -1 }, 'EINVAL'],
    [{ op: 'utimes', path: '/exists.txt', mtime: '2025-03-04T05:06:07Z' }, 'EINVAL'],
    [{ op: 'utimes', path: '/exists.txt', mtime: 'yesterday' }, 'EINVAL'],
    [{ op: 'unlink', path: '/' }, 'EBUSY'],
    [{ op: 'format' }, 'ENOSYS'],
    [{ op: 'constructor' }, 'ENOSYS'],
    [{ op: 'toString' }, 'ENOSYS'],
  ];
  for (const [request, code] of cases) await helper.fails(request, code);
  const failure = await helper.fails({ op: 'getattr', path: '/missing' }, 'ENOENT');
  assert.match(failure.message, /no such file or directory.*\/missing/);
  assert.ok(!failure.message.includes(tree.directory), 'the real location stays private');
});

test('read and write check their arguments', async () => {
  const { handle } = await helper.ok({ op: 'open', path: '/args.bin', flags: ['write', 'create'] });
  const cases = [
    { op: 'write', handle, offset: 0, dataBase64: 'not base64!' },
    { op: 'write', handle, offset: 0, dataBase64: 'QUJD\nREVG' },
    { op: 'write', handle, offset: 0, dataBase64: 'QUI' },
    { op: 'write', handle, offset: 0 },
    { op: 'write', handle, offset: -1, dataBase64: 'QUI=' },
    { op: 'write', handle, offset: 1.5, dataBase64: 'QUI=' },
    { op: 'read', handle, offset: 0 },
    { op: 'read', handle, offset: 0, length: -1 },
  ];
  for (const request of cases) await helper.fails(request, 'EINVAL');
  await helper.ok({ op: 'release', handle });
  assert.equal(fs.statSync(at('args.bin')).size, 0, 'nothing was written by a refused request');
});
