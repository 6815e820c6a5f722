'use strict';
// The helper serves only its tree: malformed paths are refused, and no symbolic link leads out.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');
const { implemented } = require('../lib/offered-extensions');

// Only a helper that does not offer "symlink" follows links (one that does shows them as links,
// see symlink.test.js): these tests run it so, with every other extension.
const followingLinks = {
  VANTU_HELPER_EXTENSIONS: implemented.filter((name) => name !== 'symlink').join(','),
};

let tree;
let outside;
let helper;

before(() => {
  tree = temporaryDirectory('directory-helper-tree-');
  outside = temporaryDirectory('directory-helper-outside-');
  const root = tree.directory;
  fs.writeFileSync(path.join(outside.directory, 'secret.txt'), 'secret');
  fs.mkdirSync(path.join(root, 'a'));
  fs.writeFileSync(path.join(root, 'a', 'file.txt'), 'inside');
  fs.symlinkSync('/etc', path.join(root, 'etc'));
  fs.symlinkSync(outside.directory, path.join(root, 'out'));
  fs.symlinkSync(path.join(outside.directory, 'secret.txt'), path.join(root, 'secret-link'));
  fs.symlinkSync('../..', path.join(root, 'a', 'up'));
  fs.symlinkSync('a/file.txt', path.join(root, 'file-link'));
  fs.symlinkSync('a', path.join(root, 'a-link'));
  fs.symlinkSync('..', path.join(root, 'a', 'parent'));
  fs.symlinkSync('nowhere', path.join(root, 'dangling'));
  helper = HelperSession.start(root, followingLinks);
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

test('malformed paths are refused with EINVAL for every operation', async () => {
  const paths = [
    '',
    'a',
    '../etc',
    'a/../..',
    '/..',
    '/../etc',
    '/a/..',
    '/a/../..',
    '/a/../../etc/passwd',
    '/.',
    '/a/./file.txt',
    '//',
    '/a//file.txt',
    '/a/',
    '/a\u0000/file.txt',
    '/a/file.txt\u0000',
    null,
    7,
    ['/a'],
  ];
  const requestsFor = (p) => [
    { op: 'getattr', path: p },
    { op: 'readdir', path: p },
    { op: 'open', path: p, flags: ['write', 'create', 'truncate'] },
    { op: 'mkdir', path: p },
    { op: 'unlink', path: p },
    { op: 'chmod', path: p, mode: 0o777 },
    { op: 'utimes', path: p, mtime: '2025-03-04T05:06:07.890Z' },
    { op: 'rename', oldPath: p, newPath: '/moved' },
    { op: 'rename', oldPath: '/a/file.txt', newPath: p },
  ];
  for (const p of paths) {
    for (const request of requestsFor(p)) await helper.fails(request, 'EINVAL');
  }
  assert.ok(fs.existsSync(path.join(tree.directory, 'a', 'file.txt')));
});

test('links that lead outside the tree are refused with EACCES', async () => {
  const create = ['write', 'create', 'truncate'];
  const mtime = '2025-03-04T05:06:07.890Z';
  const cases = [
    { op: 'getattr', path: '/etc/passwd' },
    { op: 'getattr', path: '/etc/no-such-file' },
    { op: 'readdir', path: '/etc' },
    { op: 'open', path: '/etc/passwd', flags: ['read'] },
    { op: 'getattr', path: '/out' },
    { op: 'readdir', path: '/out' },
    { op: 'getattr', path: '/out/secret.txt' },
    { op: 'open', path: '/out/secret.txt', flags: ['read'] },
    { op: 'open', path: '/out/secret.txt', flags: create },
    { op: 'open', path: '/out/new.txt', flags: create },
    { op: 'open', path: '/secret-link', flags: ['read'] },
    { op: 'open', path: '/secret-link', flags: create },
    { op: 'mkdir', path: '/out/new' },
    { op: 'unlink', path: '/out/secret.txt' },
    { op: 'chmod', path: '/secret-link', mode: 0o777 },
    { op: 'chmod', path: '/out', mode: 0o777 },
    { op: 'utimes', path: '/secret-link', mtime },
    { op: 'rename', oldPath: '/out/secret.txt', newPath: '/stolen.txt' },
    { op: 'rename', oldPath: '/a/file.txt', newPath: '/out/planted.txt' },
    { op: 'getattr', path: '/a/up' },
    { op: 'readdir', path: '/a/up' },
    { op: 'open', path: '/dangling', flags: create },
    { op: 'truncate', path: '/secret-link', size: 0 },
    { op: 'truncate', path: '/out/secret.txt', size: 0 },
    { op: 'truncate', path: '/etc/passwd', size: 0 },
  ];
  for (const request of cases) await helper.fails(request, 'EACCES');
  outsideUnchanged();
  assert.equal(fs.existsSync(path.join(tree.directory, 'nowhere')), false);
  assert.equal(fs.readFileSync(path.join(tree.directory, 'a', 'file.txt'), 'utf8'), 'inside');
});

test('links inside the tree are followed and keep their own path', async () => {
  const file = await helper.ok({ op: 'getattr', path: '/file-link' });
  assert.deepEqual(
    [file.path, file.name, file.isDirectory, file.size],
    ['/file-link', 'file-link', false, 6],
  );
  assert.equal((await helper.readFile('/file-link')).toString(), 'inside');
  const listing = await helper.ok({ op: 'readdir', path: '/a-link' });
  assert.ok(listing.some((e) => e.path === '/a-link/file.txt'));
  // A link back to an enclosing directory would make the tree endless.
  await helper.fails({ op: 'getattr', path: '/a/parent' }, 'ELOOP');
  await helper.fails({ op: 'getattr', path: '/a-link/parent/a' }, 'ELOOP');
  await helper.fails({ op: 'getattr', path: '/dangling' }, 'ENOENT');
});

test('listings show refused links as the links themselves, and they can be removed', async () => {
  const root = await helper.ok({ op: 'readdir', path: '/' });
  const entry = (name) => root.find((e) => e.name === name);
  assert.equal(entry('out').isDirectory, false);
  assert.equal(entry('etc').isDirectory, false);
  assert.equal(entry('a-link').isDirectory, true);
  assert.equal(entry('file-link').size, 6);
  await helper.ok({ op: 'rename', oldPath: '/secret-link', newPath: '/a/moved-link' });
  await helper.ok({ op: 'unlink', path: '/a/moved-link' });
  await helper.ok({ op: 'unlink', path: '/out' });
  assert.equal(fs.existsSync(path.join(tree.directory, 'out')), false);
  outsideUnchanged();
});

test('a tree reached through a link is served from its real location', async () => {
  const link = temporaryDirectory('directory-helper-link-');
  const linked = path.join(link.directory, 'root');
  fs.symlinkSync(tree.directory, linked);
  const other = HelperSession.start(linked, followingLinks);
  try {
    assert.equal((await other.readFile('/a/file.txt')).toString(), 'inside');
    await other.fails({ op: 'getattr', path: '/etc/passwd' }, 'EACCES');
  } finally {
    assert.equal((await other.end()).code, 0);
    link.remove();
  }
});

test('a link to outside answers the same whether its target exists or not', async () => {
  const root = tree.directory;
  const links = {
    '/to-file': path.join(outside.directory, 'secret.txt'),
    '/to-missing': path.join(outside.directory, 'no-such-file'),
    '/to-below-file': path.join(outside.directory, 'secret.txt', 'below'),
    '/to-directory': outside.directory,
    '/to-root-file': '/root/.bashrc',
    '/to-root-missing': '/root/no-such-file',
  };
  for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, root + name);
  try {
    for (const name of Object.keys(links)) {
      const answers = [];
      for (const request of [
        { op: 'getattr', path: name },
        { op: 'open', path: name, flags: ['read'] },
        { op: 'getattr', path: `${name}/x` },
      ]) {
        answers.push((await helper.fails(request, 'EACCES')).message);
      }
      assert.deepEqual(
        answers.map((m) => m.replace(/, .*/, '')),
        Array(3).fill('EACCES: symbolic link leads outside the served tree'),
        name,
      );
    }
  } finally {
    for (const name of Object.keys(links)) fs.unlinkSync(root + name);
  }
  outsideUnchanged();
});

test('a directory renamed or replaced between requests is served where it is now', async () => {
  const at = (...parts) => path.join(tree.directory, ...parts);
  fs.mkdirSync(at('moving'));
  fs.writeFileSync(at('moving', 'f'), 'first');
  assert.equal((await helper.readFile('/moving/f')).toString(), 'first');
  fs.renameSync(at('moving'), at('moved'));
  fs.mkdirSync(at('moving'));
  fs.writeFileSync(at('moving', 'f'), 'second, longer');
  assert.equal((await helper.ok({ op: 'getattr', path: '/moving/f' })).size, 14);
  assert.equal((await helper.readFile('/moving/f')).toString(), 'second, longer');
  assert.equal((await helper.readFile('/moved/f')).toString(), 'first');
  // Replaced by a link to outside, and removed: refused and missing, never the old directory.
  fs.rmSync(at('moving'), { recursive: true });
  await helper.fails({ op: 'getattr', path: '/moving/f' }, 'ENOENT');
  fs.symlinkSync(outside.directory, at('moving'));
  await helper.fails({ op: 'getattr', path: '/moving/secret.txt' }, 'EACCES');
  await helper.fails({ op: 'open', path: '/moving/f', flags: ['write', 'create'] }, 'EACCES');
  fs.unlinkSync(at('moving'));
  fs.rmSync(at('moved'), { recursive: true });
  outsideUnchanged();
});

test('a path is served however long its real path, up to 4,096 bytes of its own', async () => {
  const room = 4096 - fs.realpathSync(tree.directory).length;
  // A helper path of `bytes` bytes, in names short enough for the kernel.
  const pathOf = (bytes) => {
    let text = '';
    while (text.length + 1 + 255 < bytes) text += `/${'n'.repeat(254)}`;
    return `${text}/${'x'.repeat(bytes - text.length - 1)}`;
  };
  // Past what the real path could name: made, written and read through descriptors.
  assert.ok(room < 4090);
  const deep = pathOf(4090);
  const parts = deep.split('/').slice(1);
  for (let i = 1; i < parts.length; i++) {
    await helper.ok({ op: 'mkdir', path: `/${parts.slice(0, i).join('/')}` });
  }
  const { handle } = await helper.ok({ op: 'open', path: deep, flags: ['write', 'create'] });
  await helper.ok({ op: 'write', handle, offset: 0, dataBase64: 'ZGVlcA==' });
  await helper.ok({ op: 'release', handle });
  assert.equal((await helper.ok({ op: 'getattr', path: deep })).size, 4);
  await helper.fails({ op: 'getattr', path: pathOf(4095) }, 'ENOENT');
  await helper.fails({ op: 'getattr', path: pathOf(4096) }, 'ENAMETOOLONG');
  await helper.fails({ op: 'mkdir', path: pathOf(4097) }, 'ENAMETOOLONG');
  await helper.ok({ op: 'unlink', path: deep });
  for (let i = parts.length - 1; i >= 1; i--) {
    await helper.ok({ op: 'unlink', path: `/${parts.slice(0, i).join('/')}` });
  }
});
