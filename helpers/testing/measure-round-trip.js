'use strict';
// Quick measurement of the helper's round trip for 1 MiB reads and writes over its pipes:
//   node helpers/testing/measure-round-trip.js [ROUNDS]
// The client side only frames lines (no JSON pass over a payload), so the figure is close to what
// the helper and the pipe cost.
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const { temporaryDirectory, helperPath } = require('./helper-session');

const usage = `usage: node helpers/testing/measure-round-trip.js [ROUNDS]

Runs the reference helper on a temporary directory and times ROUNDS (default 200) reads and
writes of 1 MiB over its pipes; prints the median and the 90th percentile of each.
`;

// The number of rounds from the command line, or the usage on --help; a bad argument is a usage
// error (exit 2), never a run that measures nothing.
function roundsFrom(args) {
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(usage);
    process.exit(0);
  }
  if (args.length > 1) return undefined;
  if (args.length === 0) return 200;
  return /^[1-9][0-9]*$/.test(args[0]) ? Number(args[0]) : undefined;
}

const rounds = roundsFrom(process.argv.slice(2));
if (rounds === undefined) {
  process.stderr.write(
    'measure-round-trip: ROUNDS must be a whole number of 1 or more\n' +
      "Try 'node helpers/testing/measure-round-trip.js --help' for more information.\n",
  );
  process.exit(2);
}
const size = 1 << 20;

async function main() {
  const tree = temporaryDirectory('directory-helper-measure-');
  fs.writeFileSync(`${tree.directory}/data.bin`, crypto.randomBytes(size));
  const child = spawn(process.execPath, [helperPath], {
    env: { ...process.env, VANTU_REPO_ROOT: tree.directory },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let waiting;
  let chunks = [];
  child.stdout.on('data', (chunk) => {
    chunks.push(chunk);
    if (chunk.indexOf(10) >= 0) {
      const line = Buffer.concat(chunks);
      chunks = [];
      waiting(line);
    }
  });
  const exchange = (line) =>
    new Promise((resolve) => {
      waiting = resolve;
      child.stdin.write(line);
    });
  let id = 0;
  const request = (fields) => exchange(`${JSON.stringify({ id: String(++id), ...fields })}\n`);

  const opening = { op: 'open', path: '/data.bin', flags: ['read', 'write'] };
  const opened = JSON.parse(await request(opening));
  const handle = opened.result.handle;
  // Escaped slashes, as the extension writes them; built once so that the client costs little.
  const payload = Buffer.from(crypto.randomBytes(size).toString('base64').replaceAll('/', '\\/'));
  const writeLine = () =>
    Buffer.concat([
      Buffer.from(`{"id":"${++id}","op":"write","handle":${handle},"offset":0,"dataBase64":"`),
      payload,
      Buffer.from('"}\n'),
    ]);
  const timings = { read: [], write: [] };
  for (let round = 0; round < rounds; round++) {
    let started = process.hrtime.bigint();
    const answer = await request({ op: 'read', handle, offset: 0, length: size });
    timings.read.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (answer.length < size) throw new Error('short read answer');
    started = process.hrtime.bigint();
    const written = JSON.parse(await exchange(writeLine()));
    if (!written.ok) throw new Error(written.error.message);
    timings.write.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  tree.remove();
  for (const [name, values] of Object.entries(timings)) {
    values.sort((a, b) => a - b);
    const median = values[Math.floor(values.length / 2)];
    const p90 = values[Math.floor(values.length * 0.9)];
    const figures = `median ${median.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms`;
    console.log(`1 MiB ${name}: ${figures} (${rounds} rounds)`);
  }
}

main();
