'use strict';
// The "symlink" extension: links are made and read as text, shown as links in records, and never
// followed, not even in a directory component, so nothing a link names is ever reached.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;
let outside;
let helper;
const at = (...parts) => path.join(tree.directory, ...parts);

before(() => {
  tree = temporaryDirectory('directory-helper-symlink-');
  outside = temporaryDirectory('directory-helper-symlink-outside-');
  fs.writeFileSync(path.join(outside.directory, 'secret.txt'), 'secret');
  fs.mkdirSync(at('dir'));
  fs.writeFileSync(at('dir', 'file.txt'), 'inside');
  fs.symlinkSync('dir', at('dir-link'));
  fs.symlinkSync('dir/file.txt', at('file-link'));
  fs.symlinkSync(outside.directory, at('out'));
  helper = HelperSession.start(tree.directory);
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
  outside.remove();
});

const outsideUnchanged = () => {
  assert.deepEqual(fs.readdirSync(outside.directory), ['secret.txt']);
  assert.equal(fs.readFileSync(path.join(outside.directory, 'secret.txt'), 'utf8'), 'secret');
};

test('links are made with their target as given and read back, whatever it names', async () => {
  const targets = {
    '/relative': '../dir/file.txt',
    '/absolute': '/etc/passwd',
    '/dangling': 'nowhere/at/all',
    '/to-directory': 'dir',
    '/dir/up': '..',
    '/wide': 'caf\u00e9/\u{1f600}',
  };
  for (const [linkPath, target] of Object.entries(targets)) {
    assert.deepEqual(await helper.ok({ op: 'symlink', path: linkPath, target }), {});
    assert.equal(fs.readlinkSync(at(linkPath)), target, linkPath);
    assert.deepEqual(await helper.ok({ op: 'readlink', path: linkPath }), { target }, linkPath);
    // The record is the link's own: its size is the target's length in bytes.
    const record = await helper.ok({ op: 'getattr', path: linkPath });
    assert.deepEqual(
      [record.type, record.isDirectory, record.size],
      ['symlink', false, Buffer.byteLength(target)],
      linkPath,
    );
  }
  assert.equal(fs.readFileSync('/etc/passwd', 'utf8').length > 0, true);
  const listing = await helper.ok({ op: 'readdir', path: '/' });
  const types = Object.fromEntries(listing.map((entry) => [entry.name, entry.type ?? 'plain']));
  for (const name of ['relative', 'absolute', 'dangling', 'to-directory', 'dir-link', 'out']) {
    assert.equal(types[name], 'symlink', name);
  }
  assert.equal(types.dir, 'plain');
  const linkEntry = listing.find((entry) => entry.name === 'to-directory');
  assert.deepEqual([linkEntry.isDirectory, linkEntry.size, linkEntry.mode], [false, 3, 0o777]);
  for (const linkPath of Object.keys(targets)) await helper.ok({ op: 'unlink', path: linkPath });
});

test('symlink and readlink refuse what symlink(2) and readlink(2) refuse', async () => {
  fs.symlinkSync('gone', at('taken-dangling'));
  const failures = [
    [{ op: 'symlink', path: '/dir/file.txt', target: 'x' }, 'EEXIST'],
    [{ op: 'symlink', path: '/taken-dangling', target: 'x' }, 'EEXIST'],
    [{ op: 'symlink', path: '/dir', target: 'x' }, 'EEXIST'],
    [{ op: 'symlink', path: '/', target: 'x' }, 'EEXIST'],
    [{ op: 'symlink', path: '/missing/link', target: 'x' }, 'ENOENT'],
    [{ op: 'symlink', path: '/empty', target: '' }, 'ENOENT'],
    [{ op: 'symlink', path: '/nul', target: 'a\u0000b' }, 'EINVAL'],
    [{ op: 'symlink', path: '/untargeted' }, 'EINVAL'],
    [{ op: 'symlink', path: '/numeric', target: 7 }, 'EINVAL'],
    [{ op: 'symlink', path: 'relative', target: 'x' }, 'EINVAL'],
    [{ op: 'readlink', path: '/dir/file.txt' }, 'EINVAL'],
    [{ op: 'readlink', path: '/dir' }, 'EINVAL'],
    [{ op: 'readlink', path: '/' }, 'EINVAL'],
    [{ op: 'readlink', path: '/missing' }, 'ENOENT'],
  ];
  for (const [request, code] of failures) await helper.fails(request, code);
  assert.equal(fs.readlinkSync(at('taken-dangling')), 'gone');
  for (const name of ['empty', 'nul', 'untargeted', 'numeric']) {
    assert.equal(fs.existsSync(at(name)), false, name);
  }
  // A target the protocol cannot carry unchanged is refused, not altered; the link still lists.
  fs.symlinkSync(Buffer.from([0x62, 0xe9]), at('latin1'));
  await helper.fails({ op: 'readlink', path: '/latin1' }, 'EILSEQ');
  assert.equal((await helper.ok({ op: 'getattr', path: '/latin1' })).size, 2);
  fs.unlinkSync(at('latin1'));
  fs.unlinkSync(at('taken-dangling'));
});

test('no link is followed in any component, inside the tree or out of it', async () => {
  const mtime = '2025-03-04T05:06:07.890Z';
  const create = ['write', 'create', 'truncate'];
  for (const link of ['/dir-link', '/out']) {
    const below = `${link}/file.txt`;
    const cases = [
      { op: 'getattr', path: below },
      { op: 'readdir', path: link },
      { op: 'readdir', path: below },
      { op: 'open', path: below, flags: ['read'] },
      { op: 'open', path: `${link}/new.txt`, flags: create },
      { op: 'mkdir', path: `${link}/new` },
      { op: 'symlink', path: `${link}/new-link`, target: 'x' },
      { op: 'readlink', path: `${link}/x` },
      { op: 'unlink', path: below },
      { op: 'chmod', path: below, mode: 0o600 },
      { op: 'utimes', path: below, mtime },
      { op: 'truncate', path: below, size: 0 },
      { op: 'rename', oldPath: below, newPath: '/stolen.txt' },
      { op: 'rename', oldPath: '/dir/file.txt', newPath: `${link}/planted.txt` },
    ];
    for (const request of cases) await helper.fails(request, 'ENOTDIR');
  }
  // The link itself: never opened as what it names.
  for (const flags of [['read'], ['write', 'create'], create]) {
    await helper.fails({ op: 'open', path: '/file-link', flags }, 'ELOOP');
  }
  await helper.fails({ op: 'truncate', path: '/file-link', size: 0 }, 'ELOOP');
  await helper.fails({ op: 'chmod', path: '/file-link', mode: 0o600 }, 'ENOTSUP');
  assert.equal(fs.readFileSync(at('dir', 'file.txt'), 'utf8'), 'inside');
  assert.equal(fs.statSync(at('dir', 'file.txt')).mode & 0o777, 0o644);
  assert.equal((await helper.readFile('/dir/file.txt')).toString(), 'inside');
  outsideUnchanged();
});

test('times, renames and removal act on the link, never on what it names', async () => {
  const targetTime = fs.statSync(at('dir', 'file.txt')).mtimeMs;
  await helper.ok({ op: 'utimes', path: '/file-link', mtime: '2001-02-03T04:05:06.789Z' });
  assert.equal(fs.lstatSync(at('file-link')).mtimeMs, Date.parse('2001-02-03T04:05:06.789Z'));
  assert.equal(fs.statSync(at('dir', 'file.txt')).mtimeMs, targetTime);
  const record = await helper.ok({ op: 'getattr', path: '/file-link' });
  assert.equal(record.modifiedAt, '2001-02-03T04:05:06.789000000Z'); // nanoseconds offered too

  await helper.ok({ op: 'rename', oldPath: '/file-link', newPath: '/dir/moved-link' });
  assert.equal(fs.readlinkSync(at('dir', 'moved-link')), 'dir/file.txt');
  // Over a link: the link in the way is replaced, and what either names stays.
  await helper.ok({ op: 'rename', oldPath: '/dir/moved-link', newPath: '/dir-link' });
  assert.equal(fs.readlinkSync(at('dir-link')), 'dir/file.txt');
  await helper.ok({ op: 'unlink', path: '/out' });
  await helper.ok({ op: 'unlink', path: '/dir-link' });
  assert.deepEqual(fs.readdirSync(tree.directory).sort(), ['dir']);
  assert.deepEqual(fs.readdirSync(at('dir')), ['file.txt']);
  outsideUnchanged();
  fs.symlinkSync('dir', at('dir-link'));
  fs.symlinkSync('dir/file.txt', at('file-link'));
  fs.symlinkSync(outside.directory, at('out'));
});

test('without the extension, links are followed as before and none can be made', async () => {
  const base = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    await base.fails({ op: 'symlink', path: '/new-link', target: 'dir' }, 'ENOSYS');
    await base.fails({ op: 'readlink', path: '/file-link' }, 'ENOSYS');
    assert.equal(fs.existsSync(at('new-link')), false);
    const file = await base.ok({ op: 'getattr', path: '/file-link' });
    assert.deepEqual(file, { ...file, isDirectory: false, size: 6 });
    assert.equal('type' in file, false);
    assert.equal((await base.readFile('/dir-link/file.txt')).toString(), 'inside');
    const listing = await base.ok({ op: 'readdir', path: '/' });
    assert.equal(
      listing.some((entry) => 'type' in entry),
      false,
    );
    assert.equal(listing.find((entry) => entry.name === 'dir-link').isDirectory, true);
    await base.fails({ op: 'getattr', path: '/out/secret.txt' }, 'EACCES');
  } finally {
    assert.equal((await base.end()).code, 0);
  }
});
