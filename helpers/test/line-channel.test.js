'use strict';
// The helper's line reader on the kinds of input it may be given: a pipe (read through a
// non-blocking copy while it looks for the next request) and a regular file, which must be read
// on from where its descriptor stands, never from its start again.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { LineReader } = require('../lib/line-channel');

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

test('a pipe that delivers in pieces, with pauses, reads the same', async () => {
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
  const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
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
});
