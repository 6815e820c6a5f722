'use strict';
// The "xattr" extension: attributes kept in the helper's state directory, answered as Linux
// answers (ENODATA, EEXIST, ENOTSUP, E2BIG, EPERM on a link), following a file across a rename and
// its hard links, and dropped with its last name. Without a state directory outside the served
// tree it is not offered.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;
let home;
let helper;

before(() => {
  tree = temporaryDirectory('directory-helper-xattr-');
  home = temporaryDirectory('directory-helper-xattr-home-');
  fs.writeFileSync(path.join(tree.directory, 'f'), 'x');
  fs.symlinkSync('f', path.join(tree.directory, 'link'));
  helper = HelperSession.start(tree.directory, { VANTU_HOME: home.directory });
});

after(async () => {
  assert.deepEqual(await helper.end(), { code: 0, signal: null });
  tree.remove();
  home.remove();
});

const set = (name, valueBase64, flags = []) => ({
  op: 'setxattr',
  path: '/f',
  name,
  valueBase64,
  flags,
});

test('attributes are set, read, listed and removed as Linux answers', async () => {
  await helper.ok(set('user.a', 'AP8=', ['create']));
  await helper.fails(set('user.a', '', ['create']), 'EEXIST');
  await helper.fails(set('user.none', '', ['replace']), 'ENODATA');
  await helper.fails(set('user.a', '', ['create', 'replace']), 'EINVAL');
  await helper.fails(set('security.x', ''), 'ENOTSUP');
  await helper.fails(set('user.big', Buffer.alloc(65537).toString('base64')), 'E2BIG');
  await helper.fails(set('user.bad', 'A P8='), 'EINVAL');
  await helper.ok(set('user.empty', ''));
  assert.deepEqual(await helper.ok({ op: 'getxattr', path: '/f', name: 'user.a' }), {
    valueBase64: 'AP8=',
  });
  assert.deepEqual((await helper.ok({ op: 'listxattr', path: '/f' })).names.sort(), [
    'user.a',
    'user.empty',
  ]);
  await helper.fails({ op: 'getxattr', path: '/f', name: 'user.none' }, 'ENODATA');
  await helper.fails({ op: 'setxattr', path: '/link', name: 'user.a', valueBase64: '' }, 'EPERM');
  await helper.ok({ op: 'removexattr', path: '/f', name: 'user.empty' });
  await helper.fails({ op: 'removexattr', path: '/f', name: 'user.empty' }, 'ENODATA');
});

test('attributes follow a rename and hard links, and go with the last name', async () => {
  await helper.ok(set('user.kept', 'MQ=='));
  await helper.ok({ op: 'rename', oldPath: '/f', newPath: '/g' });
  fs.linkSync(path.join(tree.directory, 'g'), path.join(tree.directory, 'h'));
  const kept = { op: 'getxattr', name: 'user.kept' };
  assert.equal((await helper.ok({ ...kept, path: '/h' })).valueBase64, 'MQ==');
  await helper.ok({ op: 'unlink', path: '/g' });
  assert.equal((await helper.ok({ ...kept, path: '/h' })).valueBase64, 'MQ==');
  await helper.ok({ op: 'unlink', path: '/h' });
  assert.deepEqual(fs.readdirSync(path.join(home.directory, 'xattr')), []);
});

test('not offered without a state directory, or with one inside the served tree', async () => {
  for (const environment of [{ VANTU_HOME: '' }, { VANTU_HOME: tree.directory }]) {
    const other = HelperSession.start(tree.directory, environment);
    const { extensions } = await other.ok({ op: 'ping' });
    assert.ok(!extensions.includes('xattr'), JSON.stringify(environment));
    await other.fails({ op: 'listxattr', path: '/' }, 'ENOSYS');
    assert.deepEqual(await other.end(), { code: 0, signal: null });
  }
});

test('attributes kept by an earlier run go with the last name too', async () => {
  fs.writeFileSync(path.join(tree.directory, 'earlier'), 'x');
  await helper.ok({ ...set('user.e', 'MQ=='), path: '/earlier' });
  const next = HelperSession.start(tree.directory, { VANTU_HOME: home.directory });
  await next.ok({ op: 'unlink', path: '/earlier' });
  assert.deepEqual(fs.readdirSync(path.join(home.directory, 'xattr')), []);
  assert.deepEqual(await next.end(), { code: 0, signal: null });
});
