'use strict';
// "concurrent": many requests under way at once, each answered once, as it completes, each answer
// whole with its raw bytes right after it; without the extension, one at a time in order. Slow
// requests are made slow on purpose with VANTU_HELPER_TEST_DELAY, the helper's hook for tests.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { temporaryDirectory } = require('../testing/helper-session');
const { RawHelperSession } = require('../testing/raw-helper-session');
const { implemented } = require('../lib/offered-extensions');

const line = (fields) => `${JSON.stringify(fields)}\n`;
const piece = 64 << 10;
const withoutConcurrent = implemented.filter((name) => name !== 'concurrent').join(',');

let tree;

before(() => {
  tree = temporaryDirectory('directory-helper-concurrent-');
  fs.writeFileSync(path.join(tree.directory, 'big.bin'), crypto.randomBytes(piece * 8));
  fs.writeFileSync(path.join(tree.directory, 'other.txt'), 'the other file');
});

after(() => tree.remove());

// The next `count` answers, each with the raw bytes that follow it as `bytes`.
async function answers(session, count) {
  const taken = [];
  for (let i = 0; i < count; i++) {
    const answer = await session.nextAnswer();
    assert.notEqual(answer, undefined, `output ended after ${i} of ${count} answers`);
    if (answer.dataLength !== undefined) answer.bytes = await session.nextBytes(answer.dataLength);
    taken.push(answer);
  }
  return taken;
}

async function request(session, fields) {
  session.send(line(fields));
  const [answer] = await answers(session, 1);
  assert.equal(answer.id, fields.id);
  assert.equal(answer.ok, true, JSON.stringify(answer.error));
  return answer;
}

// Ends the session: the helper exits with 0 and wrote nothing more.
async function finish(session) {
  session.child.stdin.end();
  assert.equal((await session.rest()).length, 0, 'output after the last answer');
  assert.deepEqual(await session.exited, { code: 0, signal: null });
}

test('a slow request is passed by a fast one only where concurrent is offered', async () => {
  const cases = [
    [undefined, ['3', '2']],
    ['none', ['2', '3']],
    [withoutConcurrent, ['2', '3']],
  ];
  for (const [setting, order] of cases) {
    const environment = { VANTU_HELPER_TEST_DELAY: 'read:300' };
    if (setting !== undefined) environment.VANTU_HELPER_EXTENSIONS = setting;
    const session = new RawHelperSession(tree.directory, environment);
    const opened = await request(session, {
      id: '1',
      op: 'open',
      path: '/big.bin',
      flags: ['read'],
    });
    const handle = opened.result.handle;
    session.send(
      line({ id: '2', op: 'read', handle, offset: 0, length: 10 }) +
        line({ id: '3', op: 'getattr', path: '/other.txt' }),
    );
    const taken = await answers(session, 2);
    assert.deepEqual(
      taken.map((answer) => answer.id),
      order,
      `VANTU_HELPER_EXTENSIONS=${setting}`,
    );
    assert.ok(taken.every((answer) => answer.ok));
    await finish(session);
  }
});

test('requests written at once are each answered once, at most the offered number at a time', async () => {
  const delay = 300;
  const session = new RawHelperSession(tree.directory, {
    VANTU_HELPER_TEST_DELAY: `getattr:${delay}`,
  });
  const { result } = await request(session, { id: 'ping', op: 'ping' });
  assert.ok(result.extensions.includes('concurrent'));
  const limit = result.concurrency;
  assert.ok(Number.isInteger(limit) && limit >= 2);
  // Twice the limit of slow requests, and quick ones among them.
  const ids = [];
  let text = '';
  for (let i = 0; i < 2 * limit; i++) {
    ids.push(`g${i}`, `s${i}`);
    text += line({ id: `g${i}`, op: 'getattr', path: '/other.txt' });
    text += line({ id: `s${i}`, op: 'statfs' });
  }
  session.send(text);
  const times = [];
  const seen = [];
  for (let i = 0; i < ids.length; i++) {
    const [answer] = await answers(session, 1);
    assert.equal(answer.ok, true, JSON.stringify(answer));
    seen.push(answer.id);
    if (answer.id.startsWith('g')) times.push(process.hrtime.bigint());
  }
  assert.deepEqual([...seen].sort(), [...ids].sort(), 'each id answered exactly once');
  // The slow ones past the limit only started once earlier ones were done.
  const gap = Number(times[limit] - times[0]) / 1e6;
  assert.ok(gap >= delay * 0.8, `request ${limit + 1} answered ${gap} ms after the first`);
  await finish(session);
});

test('raw bytes go in and come out whole beside each other', async () => {
  const session = new RawHelperSession(tree.directory);
  const count = 24;
  // Payloads that look like lines, of sizes that complete in no fixed order.
  const payloads = [];
  for (let i = 0; i < count; i++) {
    payloads.push(
      Buffer.concat([
        Buffer.from(line({ id: 'fake', ok: true, dataLength: 3 })),
        crypto.randomBytes(((i * 7919) % 13) * 40000 + i),
      ]),
    );
  }
  const handles = [];
  for (let i = 0; i < count; i++) {
    const flags = ['read', 'write', 'create', 'truncate'];
    const opened = await request(session, { id: `o${i}`, op: 'open', path: `/raw${i}`, flags });
    handles.push(opened.result.handle);
  }
  const writes = payloads.map((payload, i) =>
    Buffer.concat([
      Buffer.from(
        line({
          id: `w${i}`,
          op: 'write',
          handle: handles[i],
          offset: 0,
          dataLength: payload.length,
        }),
      ),
      payload,
    ]),
  );
  session.send(Buffer.concat(writes));
  const written = await answers(session, count);
  assert.deepEqual(
    written.map((answer) => answer.id).sort(),
    payloads.map((_, i) => `w${i}`).sort(),
  );
  assert.ok(written.every((answer) => answer.ok && answer.dataLength === undefined));
  let reads = '';
  for (let i = 0; i < count; i++) {
    const length = payloads[i].length + 10;
    reads += line({ id: `r${i}`, op: 'read', handle: handles[i], offset: 0, length, binary: true });
    reads += line({ id: `a${i}`, op: 'getattr', path: `/raw${i}` });
  }
  session.send(reads);
  for (const answer of await answers(session, 2 * count)) {
    const index = Number(answer.id.slice(1));
    assert.equal(answer.ok, true, JSON.stringify(answer));
    if (answer.id.startsWith('r')) assert.ok(answer.bytes.equals(payloads[index]), answer.id);
    else assert.equal(answer.result.size, payloads[index].length, answer.id);
  }
  await finish(session);
});

test('a piece read ahead never outlives a change answered before the read', async () => {
  const file = path.join(tree.directory, 'big.bin');
  // The write waits while it is under way, so the read answered meanwhile plans a piece then; it
  // lands well within the time a piece read ahead is kept.
  const session = new RawHelperSession(tree.directory, { VANTU_HELPER_TEST_DELAY: 'write:8' });
  const open = async (id, flags) =>
    (await request(session, { id, op: 'open', path: '/big.bin', flags })).result.handle;
  const reader = await open('1', ['read']);
  const writer = await open('2', ['write']);
  const readPiece = (id, index) =>
    line({ id, op: 'read', handle: reader, offset: index * piece, length: piece, binary: true });
  const expected = (index) => fs.readFileSync(file).subarray(index * piece, (index + 1) * piece);
  await request(session, JSON.parse(readPiece('3', 0)));
  // Each round reads a piece in order (planning the next) while a change to the next is under way.
  for (let index = 1; index < 7; index += 2) {
    const text = `changed piece ${index + 1}`;
    session.send(
      readPiece(`r${index}`, index) +
        line({
          id: `w${index}`,
          op: 'write',
          handle: writer,
          offset: (index + 1) * piece + 5,
          dataBase64: Buffer.from(text).toString('base64'),
        }),
    );
    const taken = await answers(session, 2);
    assert.deepEqual(
      taken.map((answer) => answer.id),
      [`r${index}`, `w${index}`],
    );
    // The write is answered: the next read must see it.
    session.send(readPiece(`n${index}`, index + 1));
    const [next] = await answers(session, 1);
    assert.ok(next.bytes.equals(expected(index + 1)), `piece ${index + 1} after its change`);
    assert.equal(next.bytes.subarray(5, 5 + text.length).toString(), text);
  }
  await finish(session);
});

test('a release while a read of its handle is under way closes nothing the read still uses', async () => {
  const session = new RawHelperSession(tree.directory, { VANTU_HELPER_TEST_DELAY: 'read:200' });
  const opened = await request(session, { id: '1', op: 'open', path: '/big.bin', flags: ['read'] });
  const handle = opened.result.handle;
  // Another open right after the release would get the released descriptor's number.
  session.send(
    line({ id: '2', op: 'read', handle, offset: 0, length: 14, binary: true }) +
      line({ id: '3', op: 'release', handle }) +
      line({ id: '4', op: 'open', path: '/other.txt', flags: ['read'] }),
  );
  const taken = await answers(session, 3);
  const byId = Object.fromEntries(taken.map((answer) => [answer.id, answer]));
  assert.ok(byId['3'].ok && byId['4'].ok);
  assert.equal(byId['2'].ok, true, JSON.stringify(byId['2']));
  const head = fs.readFileSync(path.join(tree.directory, 'big.bin')).subarray(0, 14);
  assert.ok(byId['2'].bytes.equals(head), 'the read got the bytes of its own file');
  const other = byId['4'].result.handle;
  const read = await request(session, {
    id: '5',
    op: 'read',
    handle: other,
    offset: 0,
    length: 99,
  });
  assert.equal(Buffer.from(read.dataBase64, 'base64').toString(), 'the other file');
  await finish(session);
});

test('a listing has the same records, in the same order, served either way', async () => {
  const directory = path.join(tree.directory, 'many');
  fs.mkdirSync(directory);
  for (let i = 0; i < 1500; i++) {
    if (i % 100 === 7) fs.mkdirSync(path.join(directory, `dir${i}`));
    else if (i % 100 === 9) fs.symlinkSync(`file${i - 1}`, path.join(directory, `link${i}`));
    else fs.writeFileSync(path.join(directory, `file${i}`), 'x'.repeat(i % 50));
  }
  const listings = [];
  for (const setting of [withoutConcurrent, undefined]) {
    const environment = setting === undefined ? {} : { VANTU_HELPER_EXTENSIONS: setting };
    const session = new RawHelperSession(tree.directory, environment);
    listings.push((await request(session, { id: '1', op: 'readdir', path: '/many' })).result);
    await finish(session);
  }
  assert.equal(listings[0].length, 1500);
  assert.deepEqual(listings[1], listings[0]);
});
