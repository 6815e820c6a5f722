'use strict';
// The extensions the helper offers at ping, and the operations they add.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

let tree;

before(() => {
  tree = temporaryDirectory('directory-helper-extensions-');
});

after(() => tree.remove());

// The ping result of a helper started with VANTU_HELPER_EXTENSIONS set to `setting` (unset when
// undefined). A processId must be the helper's own; it is shown as 'own' to compare.
async function pingResult(setting) {
  const environment = setting === undefined ? {} : { VANTU_HELPER_EXTENSIONS: setting };
  const session = HelperSession.start(tree.directory, environment);
  try {
    const result = await session.ok({ op: 'ping' });
    if ('processId' in result) {
      assert.equal(result.processId, session.child.pid, "the processId is not the helper's own");
      result.processId = 'own';
    }
    return result;
  } finally {
    await session.end();
  }
}

test('the ping offers every implemented extension unless told otherwise', async () => {
  const cases = [
    [
      undefined,
      {
        name: 'directory-helper',
        extensions: [
          'truncate',
          'space',
          'mode',
          'symlink',
          'exclusive',
          'open-record',
          'nanoseconds',
          'binary-data',
          'concurrent',
          'link',
          'owner',
          'times',
          'setattr',
          'shared-descriptors',
        ],
        concurrency: 64,
        processId: 'own',
      },
    ],
    // None: the ping answer is the base protocol's, with no extensions member at all.
    ['none', { name: 'directory-helper' }],
    ['', { name: 'directory-helper' }],
    ['space', { name: 'directory-helper', extensions: ['space'] }],
    ['space, truncate,teleport', { name: 'directory-helper', extensions: ['truncate', 'space'] }],
    // The process id comes with the offer of shared descriptors, and only with it.
    [
      'shared-descriptors',
      { name: 'directory-helper', extensions: ['shared-descriptors'], processId: 'own' },
    ],
  ];
  for (const [setting, expected] of cases) {
    assert.deepEqual(await pingResult(setting), expected, `VANTU_HELPER_EXTENSIONS=${setting}`);
  }
});

test('truncate sets the size in place, keeping the bytes below it', async () => {
  const file = path.join(tree.directory, 'sized.bin');
  fs.writeFileSync(file, '0123456789');
  const before = fs.statSync(file).ino;
  // Without "symlink", so that the link below is followed.
  const session = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'truncate' });
  try {
    const steps = [
      [4, '0123'],
      [8, '0123\0\0\0\0'],
      [0, ''],
      [3, '\0\0\0'],
    ];
    for (const [size, contents] of steps) {
      const answer = await session.request({ op: 'truncate', path: '/sized.bin', size });
      assert.deepEqual(answer, { id: answer.id, ok: true });
      assert.equal(fs.readFileSync(file, 'latin1'), contents, `size ${size}`);
    }
    assert.equal(fs.statSync(file).ino, before, 'the same file, never a replacement');

    // Through a link inside the tree: the file it names changes, the link stays one.
    fs.symlinkSync('sized.bin', path.join(tree.directory, 'sized-link'));
    await session.ok({ op: 'truncate', path: '/sized-link', size: 1 });
    assert.equal(fs.statSync(file).size, 1);
    assert.ok(fs.lstatSync(path.join(tree.directory, 'sized-link')).isSymbolicLink());

    fs.mkdirSync(path.join(tree.directory, 'folder'), { recursive: true });
    const failures = [
      [{ path: '/folder', size: 0 }, 'EISDIR'],
      [{ path: '/missing', size: 0 }, 'ENOENT'],
      [{ path: '/folder/missing', size: 5 }, 'ENOENT'],
      [{ path: '/sized.bin/below', size: 0 }, 'ENOTDIR'],
      [{ path: '/sized.bin', size: -1 }, 'EINVAL'],
      [{ path: '/sized.bin', size: '5' }, 'EINVAL'],
      [{ path: '/sized.bin' }, 'EINVAL'],
    ];
    for (const [fields, code] of failures) await session.fails({ op: 'truncate', ...fields }, code);
    assert.equal(fs.existsSync(path.join(tree.directory, 'missing')), false, 'nothing created');
    assert.equal(fs.statSync(file).size, 1);
  } finally {
    await session.end();
  }
});

test('without the extension offered, truncate does not exist and statfs is the base one', async () => {
  const file = path.join(tree.directory, 'kept.txt');
  fs.writeFileSync(file, 'kept');
  const session = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    await session.fails({ op: 'truncate', path: '/kept.txt', size: 0 }, 'ENOSYS');
    assert.deepEqual(Object.keys(await session.ok({ op: 'statfs' })), [
      'files',
      'directories',
      'bytes',
    ]);
  } finally {
    await session.end();
  }
  assert.equal(fs.readFileSync(file, 'utf8'), 'kept');
});

test("with space offered, statfs carries the served file system's own figures", async () => {
  const session = HelperSession.start(tree.directory);
  try {
    const result = await session.ok({ op: 'statfs' });
    const stats = fs.statfsSync(tree.directory);
    assert.equal(result.blockSize, stats.bsize);
    assert.equal(result.totalBytes, stats.blocks * stats.bsize);
    assert.equal(result.totalFiles, stats.files);
    // Free figures move with whatever else uses the disk: close, not equal.
    const slack = 64 * 1024 * 1024;
    assert.ok(Math.abs(result.freeBytes - stats.bfree * stats.bsize) < slack);
    assert.ok(Math.abs(result.availableBytes - stats.bavail * stats.bsize) < slack);
    assert.ok(Math.abs(result.freeFiles - stats.ffree) < 1000);
    assert.ok(result.availableBytes <= result.freeBytes && result.freeBytes <= result.totalBytes);
  } finally {
    await session.end();
  }
});

test('with mode offered, records carry the permission bits and creations take them exactly', async () => {
  const session = HelperSession.start(tree.directory);
  try {
    // Bits the usual umask 022 would take away, so that only an exact creation gives them.
    const created = [
      ['/made-0666.txt', 0o666],
      ['/made-0600.txt', 0o600],
      ['/made-4750.txt', 0o4750],
    ];
    for (const [name, mode] of created) {
      const { handle } = await session.ok({
        op: 'open',
        path: name,
        flags: ['write', 'create', 'truncate'],
        mode,
      });
      await session.ok({ op: 'release', handle });
      assert.equal(fs.statSync(path.join(tree.directory, name)).mode & 0o7777, mode, name);
      assert.equal((await session.ok({ op: 'getattr', path: name })).mode, mode, name);
    }
    // An existing file keeps its bits: the mode is for a creation only.
    const { handle } = await session.ok({
      op: 'open',
      path: '/made-0600.txt',
      flags: ['write', 'create'],
      mode: 0o644,
    });
    await session.ok({ op: 'release', handle });
    assert.equal(fs.statSync(path.join(tree.directory, 'made-0600.txt')).mode & 0o7777, 0o600);

    await session.ok({ op: 'mkdir', path: '/made-0777', mode: 0o777 });
    await session.ok({ op: 'mkdir', path: '/made-0700', mode: 0o700 });
    for (const [name, mode] of [
      ['made-0777', 0o777],
      ['made-0700', 0o700],
    ]) {
      assert.equal(fs.statSync(path.join(tree.directory, name)).mode & 0o7777, mode, name);
    }
    const listed = await session.ok({ op: 'readdir', path: '/' });
    const modes = Object.fromEntries(listed.map((record) => [record.name, record.mode]));
    assert.equal(modes['made-0700'], 0o700);
    assert.equal(modes['made-4750.txt'], 0o4750);

    for (const mode of [0o10000, -1, 1.5, '600']) {
      await session.fails({ op: 'mkdir', path: '/bad', mode }, 'EINVAL');
      await session.fails({ op: 'open', path: '/bad', flags: ['write', 'create'], mode }, 'EINVAL');
    }
    assert.equal(fs.existsSync(path.join(tree.directory, 'bad')), false);
  } finally {
    await session.end();
  }
});

test('without mode offered, records have no mode and creations use the umask', async () => {
  const session = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  const umask = process.umask();
  try {
    const { handle } = await session.ok({
      op: 'open',
      path: '/plain.txt',
      flags: ['write', 'create'],
      mode: 0o600,
    });
    await session.ok({ op: 'release', handle });
    await session.ok({ op: 'mkdir', path: '/plain-dir', mode: 0o700 });
    assert.equal(fs.statSync(path.join(tree.directory, 'plain.txt')).mode & 0o777, 0o666 & ~umask);
    assert.equal(fs.statSync(path.join(tree.directory, 'plain-dir')).mode & 0o777, 0o777 & ~umask);
    assert.equal('mode' in (await session.ok({ op: 'getattr', path: '/plain.txt' })), false);
    const listed = await session.ok({ op: 'readdir', path: '/' });
    assert.ok(listed.every((record) => !('mode' in record)));
  } finally {
    await session.end();
  }
});

test('with exclusive offered, an open creates only where nothing has the name', async () => {
  const session = HelperSession.start(tree.directory);
  const inTree = (name) => path.join(tree.directory, name);
  fs.writeFileSync(inTree('taken.txt'), 'kept');
  fs.symlinkSync('nowhere.txt', inTree('dangling-link'));
  fs.mkdirSync(inTree('taken-dir'));
  try {
    const flags = ['write', 'create', 'exclusive'];
    const { handle } = await session.ok({ op: 'open', path: '/fresh.txt', flags, mode: 0o600 });
    await session.ok({ op: 'write', handle, offset: 0, dataBase64: 'QUI=' });
    await session.ok({ op: 'release', handle });
    assert.equal(fs.readFileSync(inTree('fresh.txt'), 'utf8'), 'AB');
    assert.equal(fs.statSync(inTree('fresh.txt')).mode & 0o7777, 0o600);
    for (const name of ['/taken.txt', '/dangling-link', '/taken-dir', '/fresh.txt']) {
      await session.fails({ op: 'open', path: name, flags }, 'EEXIST');
    }
    assert.equal(fs.readFileSync(inTree('taken.txt'), 'utf8'), 'kept');
    assert.equal(fs.existsSync(inTree('nowhere.txt')), false, 'nothing made through the link');
    await session.fails(
      { op: 'open', path: '/other.txt', flags: ['write', 'exclusive'] },
      'EINVAL',
    );
  } finally {
    await session.end();
  }
  const plain = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    await plain.fails(
      { op: 'open', path: '/x.txt', flags: ['write', 'create', 'exclusive'] },
      'EINVAL',
    );
  } finally {
    await plain.end();
  }
});

test('with open-record offered, open answers with the record getattr gives', async () => {
  fs.writeFileSync(path.join(tree.directory, 'recorded.txt'), '12345');
  const session = HelperSession.start(tree.directory);
  try {
    for (const [name, flags] of [
      ['/recorded.txt', ['read']],
      ['/recorded-new.txt', ['write', 'create', 'exclusive']],
      ['/recorded.txt', ['write', 'create', 'truncate']],
    ]) {
      const { handle, record } = await session.ok({ op: 'open', path: name, flags });
      assert.deepEqual(record, await session.ok({ op: 'getattr', path: name }), name);
      await session.ok({ op: 'release', handle });
    }
  } finally {
    await session.end();
  }
  const plain = HelperSession.start(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    assert.deepEqual(
      Object.keys(await plain.ok({ op: 'open', path: '/recorded.txt', flags: ['read'] })),
      ['handle'],
    );
  } finally {
    await plain.end();
  }
});
