'use strict';
// The helper's line reader on the kinds of input it may be given: a pipe (read through a
// non-blocking copy while it looks for the next request) and a regular file, which must be read
// on from where its descriptor stands, never from its start again; the addon's look at a pipe
// that may be empty; and the writer that gathers the answers of one turn of the event loop into
// one write.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LineReader, GatheringLineWriter } = require('../lib/line-channel');

// Lines and raw runs as the reader hands them out: 'L:<text>' and 'B:<hex>'.
function readAll(fd, rawAfter) {
  const reader = new LineReader(fd, 16);
  const seen = [];
  try {
    for (let line = reader.nextLine(); line !== null; line = reader.nextLine()) {
      const text = reader.buffer.toString('latin1', line[0], line[1]);
      seen.push(`L:${text}`);
      const count = rawAfter[text];
      if (count !== undefined) seen.push(`B:${reader.readBytes(count)?.toString('hex')}`);
    }
  } finally {
    reader.close();
  }
  return seen;
}

const input = Buffer.concat([
  Buffer.from('first\nraw\n'),
  Buffer.from('\n\n\nab'),
  Buffer.from('a line longer than the buffer\nlast'),
]);
const expected = [
  'L:first',
  'L:raw',
  `B:${Buffer.from('\n\n\nab').toString('hex')}`,
  'L:a line longer than the buffer',
  'L:last',
];

test('a regular file is read on from its position', () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'line-channel-')), 'input');
  fs.writeFileSync(file, Buffer.concat([Buffer.from('skipped\n'), input]));
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, Buffer.alloc(8), 0, 8, null);
    assert.deepEqual(readAll(fd, { raw: 5 }), expected);
  } finally {
    fs.closeSync(fd);
    fs.rmSync(path.dirname(file), { recursive: true });
  }
});

// The reader looks for input with the addon's readNow, and through node:fs without it
// (VANTU_PIPE_LOOK_ADDON set empty).
const builtAddon = path.join(__dirname, '..', '..', 'build', 'helpers', 'pipe-look.node');
for (const [form, environment] of [
  ['with the addon', {}],
  ['through node:fs', { VANTU_PIPE_LOOK_ADDON: '' }],
]) {
  test(`a pipe that delivers in pieces, with pauses, reads the same, looked at ${form}`, async (t) => {
    if (form === 'with the addon' && !fs.existsSync(builtAddon)) {
      t.skip('pipe-look.node is not built');
      return;
    }
    await readsPiecesLikeAWhole(environment);
  });
}

async function readsPiecesLikeAWhole(environment) {
  // A child reads the pipe, so that the pieces come while the reader looks and while it sleeps.
  const script = `
    const { LineReader } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'line-channel.js'))});
    const reader = new LineReader(0, 16);
    const seen = [];
    for (let line = reader.nextLine(); line !== null; line = reader.nextLine()) {
      const text = reader.buffer.toString('latin1', line[0], line[1]);
      seen.push('L:' + text);
      if (text === 'raw') seen.push('B:' + reader.readBytes(5).toString('hex'));
    }
    process.stdout.write(JSON.stringify(seen));`;
  const child = spawn(process.execPath, ['-e', script], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, ...environment },
  });
  let output = '';
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  for (let at = 0; at < input.length; at += 3) {
    child.stdin.write(input.subarray(at, at + 3));
    await new Promise((resolve) => setTimeout(resolve, at % 2 === 0 ? 0 : 5));
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  assert.deepEqual(JSON.parse(output), expected);
}

test('readNow gives -1 for an empty pipe, the count read, 0 at its end, and errors by name', (t) => {
  if (!fs.existsSync(builtAddon)) {
    t.skip('pipe-look.node is not built');
    return;
  }
  const { readNow } = require(builtAddon);
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'pipe-look-'));
  const fifo = path.join(directory, 'fifo');
  execFileSync('mkfifo', [fifo]);
  const reading = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const writing = fs.openSync(fifo, fs.constants.O_WRONLY);
  try {
    const buffer = Buffer.alloc(8);
    assert.equal(readNow(reading, buffer, 0, 8), -1);
    fs.writeSync(writing, 'abc');
    assert.equal(readNow(reading, buffer, 2, 6), 3);
    assert.equal(buffer.toString('latin1', 2, 5), 'abc');
    fs.closeSync(writing);
    assert.equal(readNow(reading, buffer, 0, 8), 0);
    assert.throws(() => readNow(reading, buffer, 4, 8), { code: 'EINVAL' });
    assert.throws(() => readNow(1 << 20, buffer, 0, 8), { code: 'EBADF' });
  } finally {
    fs.closeSync(reading);
    fs.rmSync(directory, { recursive: true });
  }
});

test('gathered answers go out after the turn, in order, before a long one or raw bytes', async () => {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'line-channel-'));
  const file = path.join(directory, 'out');
  const fd = fs.openSync(file, 'w');
  const failures = [];
  try {
    const writer = new GatheringLineWriter(fd, (error) => failures.push(error), 64);
    writer.write('{"id":"1"}\n');
    writer.write('{"id":"2",', 'QUJD', '}\n');
    assert.equal(fs.readFileSync(file, 'latin1'), '', 'nothing written before the turn ends');
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(fs.readFileSync(file, 'latin1'), '{"id":"1"}\n{"id":"2",QUJD}\n');
    const long = `{"id":"3","pad":"${'x'.repeat(80)}"}\n`;
    writer.write('{"id":"4"}\n');
    writer.write(long);
    writer.write('{"id":"5"}\n');
    writer.writeWithBytes('{"id":"6","dataLength":2}\n', Buffer.from('\n\n'));
    const sent = '{"id":"1"}\n{"id":"2",QUJD}\n{"id":"4"}\n' + long;
    assert.equal(
      fs.readFileSync(file, 'latin1'),
      `${sent}{"id":"5"}\n{"id":"6","dataLength":2}\n\n\n`,
    );
    assert.deepEqual(failures, []);
  } finally {
    fs.closeSync(fd);
  }
  // A write that fails once the turn is over is handed to the owner, not thrown into nowhere.
  const readOnly = fs.openSync(file, 'r');
  try {
    const writer = new GatheringLineWriter(readOnly, (error) => failures.push(error.code));
    writer.write('{"id":"7"}\n');
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(failures, ['EBADF']);
  } finally {
    fs.closeSync(readOnly);
    fs.rmSync(directory, { recursive: true });
  }
});
