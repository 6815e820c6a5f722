'use strict';
// "binary-data": file data as raw bytes after the request or answer line, framed by dataLength.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { temporaryDirectory } = require('../testing/helper-session');
const { RawHelperSession } = require('../testing/raw-helper-session');
const { implemented } = require('../lib/offered-extensions');

// Every extension but "concurrent", for the tests that rely on answers coming in request order.
const inOrder = {
  VANTU_HELPER_EXTENSIONS: implemented.filter((name) => name !== 'concurrent').join(','),
};

let tree;

before(() => {
  tree = temporaryDirectory('directory-helper-binary-');
});

after(() => tree.remove());

const line = (fields) => `${JSON.stringify(fields)}\n`;

async function openFile(session, id, helperPath, flags) {
  session.send(line({ id, op: 'open', path: helperPath, flags }));
  const answer = await session.nextAnswer();
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.result.handle;
}

test('a write carries raw bytes that may look like lines, and the next request follows at once', async () => {
  fs.writeFileSync(path.join(tree.directory, 'victim'), 'still here');
  const session = new RawHelperSession(tree.directory, inOrder);
  try {
    const handle = await openFile(session, '1', '/framed.bin', ['write', 'create', 'truncate']);
    // Newlines, a whole request line and bytes that are not UTF-8, all of it file data.
    const payload = Buffer.concat([
      Buffer.from('first\n\n'),
      Buffer.from(line({ id: '99', op: 'unlink', path: '/victim' })),
      Buffer.from([0, 0xff, 0xfe, 10, 13, 0x80]),
    ]);
    session.send(
      Buffer.concat([
        Buffer.from(line({ id: '2', op: 'write', handle, offset: 0, dataLength: payload.length })),
        payload,
        Buffer.from(line({ id: '3', op: 'getattr', path: '/framed.bin' })),
      ]),
    );
    assert.deepEqual(await session.nextAnswer(), { id: '2', ok: true });
    const status = await session.nextAnswer();
    assert.equal(status.id, '3');
    assert.equal(status.result.size, payload.length);
    assert.deepEqual(fs.readFileSync(path.join(tree.directory, 'framed.bin')), payload);
    assert.equal(fs.readFileSync(path.join(tree.directory, 'victim'), 'utf8'), 'still here');
  } finally {
    await session.end();
  }
});

test('a 1 MiB block written in pieces reads back raw, exact, with the next answer right after', async () => {
  const session = new RawHelperSession(tree.directory, inOrder);
  try {
    const block = crypto.randomBytes(1 << 20);
    const handle = await openFile(session, '1', '/block.bin', ['read', 'write', 'create']);
    // The line and the bytes in pieces that split the bytes anywhere, the line's end included.
    const request = Buffer.concat([
      Buffer.from(line({ id: '2', op: 'write', handle, offset: 4096, dataLength: block.length })),
      block,
    ]);
    for (const [from, to] of [
      [0, 10],
      [10, 70000],
      [70000, 70001],
      [70001, request.length],
    ]) {
      session.send(request.subarray(from, to));
    }
    assert.deepEqual(await session.nextAnswer(), { id: '2', ok: true });

    session.send(
      line({ id: '3', op: 'read', handle, offset: 4096, length: 1 << 20, binary: true }),
    );
    session.send(line({ id: '4', op: 'ping' }));
    assert.deepEqual(await session.nextAnswer(), { id: '3', ok: true, dataLength: block.length });
    assert.ok((await session.nextBytes(block.length)).equals(block));
    assert.equal((await session.nextAnswer()).id, '4');

    // Past the end: no bytes. The hole below the block reads as zeros.
    const cases = [
      [4096 + block.length, 100, Buffer.alloc(0)],
      [4096 + block.length - 3, 100, block.subarray(-3)],
      [0, 4096, Buffer.alloc(4096)],
    ];
    for (const [index, [offset, length, expected]] of cases.entries()) {
      const id = String(10 + index);
      session.send(line({ id, op: 'read', handle, offset, length, binary: true }));
      assert.deepEqual(await session.nextAnswer(), { id, ok: true, dataLength: expected.length });
      assert.ok((await session.nextBytes(expected.length)).equals(expected), `read at ${offset}`);
    }
  } finally {
    await session.end();
  }
});

test('failures of binary requests are plain error lines, and the input stays in step', async () => {
  const session = new RawHelperSession(tree.directory);
  try {
    const handle = await openFile(session, '1', '/steps.bin', ['read', 'write', 'create']);
    // A failed write still has its bytes read, so the request after them is answered.
    const cases = [
      [{ op: 'read', handle: 999, offset: 0, length: 10, binary: true }, 'EBADF', 0],
      [{ op: 'write', handle: 999, offset: 0, dataLength: 5 }, 'EBADF', 5],
      [{ op: 'write', handle, offset: -1, dataLength: 3 }, 'EINVAL', 3],
      [{ op: 'nonsense', dataLength: 4 }, 'ENOSYS', 4],
      [{ op: 'write', handle, offset: 0, dataLength: -1 }, 'EINVAL', 0],
      [{ op: 'write', handle, offset: 0, dataLength: 1.5 }, 'EINVAL', 0],
    ];
    for (const [index, [fields, code, bytes]] of cases.entries()) {
      const id = String(10 + index);
      session.send(
        Buffer.concat([
          Buffer.from(line({ id, ...fields })),
          Buffer.alloc(bytes, '\n'),
          Buffer.from(line({ id: `${id}-ping`, op: 'ping' })),
        ]),
      );
      const answer = await session.nextAnswer();
      assert.equal(answer.ok, false, JSON.stringify(fields));
      assert.equal(answer.error.code, code, JSON.stringify(fields));
      assert.equal('dataLength' in answer, false);
      assert.equal((await session.nextAnswer()).id, `${id}-ping`, JSON.stringify(fields));
    }
    assert.equal(fs.statSync(path.join(tree.directory, 'steps.bin')).size, 0);
  } finally {
    await session.end();
  }
});

test('input that ends inside raw bytes fails that request, and the helper exits cleanly', async () => {
  const session = new RawHelperSession(tree.directory);
  const handle = await openFile(session, '1', '/cut.bin', ['write', 'create']);
  session.send(line({ id: '2', op: 'write', handle, offset: 0, dataLength: 10 }));
  session.send('abcd');
  const exited = session.end();
  const answer = await session.nextAnswer();
  assert.equal(answer.error.code, 'EIO');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(fs.statSync(path.join(tree.directory, 'cut.bin')).size, 0);
});

test('without binary-data offered, reads answer base64 and raw writes are refused in step', async () => {
  const session = new RawHelperSession(tree.directory, { VANTU_HELPER_EXTENSIONS: 'none' });
  try {
    fs.writeFileSync(path.join(tree.directory, 'plain.bin'), 'plain\n');
    const handle = await openFile(session, '1', '/plain.bin', ['read', 'write']);
    session.send(line({ id: '2', op: 'read', handle, offset: 0, length: 100, binary: true }));
    assert.deepEqual(await session.nextAnswer(), {
      id: '2',
      ok: true,
      dataBase64: Buffer.from('plain\n').toString('base64'),
    });
    session.send(`${line({ id: '3', op: 'write', handle, offset: 0, dataLength: 2 })}X\n`);
    session.send(line({ id: '4', op: 'ping' }));
    assert.equal((await session.nextAnswer()).error.code, 'EINVAL');
    assert.equal((await session.nextAnswer()).id, '4');
    assert.equal(fs.readFileSync(path.join(tree.directory, 'plain.bin'), 'utf8'), 'plain\n');
  } finally {
    await session.end();
  }
});
