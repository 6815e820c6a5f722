'use strict';
// Which system calls the concurrent helper makes at once on its JavaScript thread and which on the
// thread pool: a kind of call that turns slow goes to the pool, is tried at once now and then, and
// comes back once quick again; calls that may wait for another program (a lease or a delegation
// on an existing item), and reads, writes, syncs and listings, never leave the pool.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { QuickCalls } = require('../lib/system-calls');

const { O_RDONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW } = fs.constants;
const O_PATH = 0o10000000;
const microseconds = (count) => BigInt(count) * 1000n;
const statusArgs = ['/proc/self/fd/3/f', { throwIfNoEntry: false }];

test('a kind of call goes to the pool while slow and is probed until quick again', () => {
  const calls = new QuickCalls(microseconds(50), 4);
  assert.equal(calls.atOnce('lstat', statusArgs), true);
  // One very slow call is enough: the average passes the bound at once.
  calls.took('lstat', microseconds(5000));
  const choices = Array.from({ length: 8 }, () => calls.atOnce('lstat', statusArgs));
  assert.deepEqual(choices, [false, false, false, true, false, false, false, true]);
  // Other kinds are not held back by it.
  assert.equal(calls.atOnce('stat', statusArgs), true);
  // Quick probes bring the average back under the bound.
  for (let i = 0; i < 40; i++) calls.took('lstat', microseconds(2));
  assert.equal(calls.atOnce('lstat', statusArgs), true);
});

test('only calls that wait for no other program are made at once', () => {
  const calls = new QuickCalls();
  const cases = [
    ['open', ['/proc/self/fd/3/d', O_PATH | O_NOFOLLOW], true],
    ['open', ['/proc/self/fd/3/f', O_CREAT | O_EXCL | O_RDWR, 0o644], true],
    ['readlink', ['/proc/self/fd/3/l'], true],
    ['fchmod', [7, 0o644], true],
    // An existing file: its open may wait for another program's lease to be broken.
    ['open', ['/proc/self/fd/5', O_RDONLY], false],
    ['open', ['/proc/self/fd/5', O_RDWR | O_TRUNC], false],
    ['open', ['/proc/self/fd/3/f', O_CREAT | O_RDWR], false],
    ['unlink', ['/proc/self/fd/3/f'], false],
    ['rename', ['/proc/self/fd/3/a', '/proc/self/fd/3/b'], false],
    ['chmod', ['/proc/self/fd/5', 0o600], false],
    ['utimes', ['/proc/self/fd/5', 1, 2], false],
    ['read', [5], false],
    ['write', [5], false],
    ['fsync', [5], false],
    ['readdir', ['/proc/self/fd/3'], false],
    ['sleep', [10], false],
    ['execFile', ['/bin/true', []], false],
  ];
  for (const [name, args, atOnce] of cases) {
    assert.equal(calls.atOnce(name, args), atOnce, `${name} ${JSON.stringify(args)}`);
  }
});
