'use strict';
// The round-trip measurement script as a user runs it: --help, a bad count, and a short run.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const test = require('node:test');

const script = path.join(__dirname, '..', 'testing', 'measure-round-trip.js');
const run = (...args) => spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });

test('--help and -h print the usage and measure nothing', () => {
  for (const flag of ['--help', '-h']) {
    const { status, stdout, stderr } = run(flag);
    assert.equal(status, 0, stderr);
    assert.match(stdout, /^usage: node helpers\/testing\/measure-round-trip\.js \[ROUNDS\]/);
    assert.doesNotMatch(stdout, /MiB read/);
  }
});

test('a count of rounds that is not a whole number above 0 is a usage error', () => {
  for (const rounds of ['0', '-3', '2.5', 'many', '--rounds']) {
    const { status, stdout, stderr } = run(rounds);
    assert.equal(status, 2, `${rounds}: ${stderr}`);
    assert.match(stderr, /ROUNDS must be a whole number of 1 or more/);
    assert.match(stderr, /--help/);
    assert.equal(stdout, '');
  }
});

test('a short run reports both figures', () => {
  const { status, stdout, stderr } = run('3');
  assert.equal(status, 0, stderr);
  assert.match(stdout, /^1 MiB read: median [0-9.]+ ms, p90 [0-9.]+ ms \(3 rounds\)$/m);
  assert.match(stdout, /^1 MiB write: median [0-9.]+ ms, p90 [0-9.]+ ms \(3 rounds\)$/m);
});
