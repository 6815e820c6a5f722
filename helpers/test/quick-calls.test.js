'use strict';
// Which system calls the concurrent helper makes at once on its JavaScript thread and which on the
// thread pool: a kind of call that turns slow goes to the pool, is tried at once now and then, and
// comes back once quick again; reads, writes, syncs and listings never leave the pool.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { QuickCalls } = require('../lib/system-calls');

const microseconds = (count) => BigInt(count) * 1000n;

test('a kind of call goes to the pool while slow and is probed until quick again', () => {
  const calls = new QuickCalls(microseconds(50), 4);
  assert.equal(calls.atOnce('lstat'), true);
  // One very slow call is enough: the average passes the bound at once.
  calls.took('lstat', microseconds(5000));
  const choices = Array.from({ length: 8 }, () => calls.atOnce('lstat'));
  assert.deepEqual(choices, [false, false, false, true, false, false, false, true]);
  // Other kinds are not held back by it.
  assert.equal(calls.atOnce('open'), true);
  // Quick probes bring the average back under the bound.
  for (let i = 0; i < 40; i++) calls.took('lstat', microseconds(2));
  assert.equal(calls.atOnce('lstat'), true);
});

test('reads, writes, syncs, listings, sleeps and programs always go to the pool', () => {
  const calls = new QuickCalls();
  for (const name of ['read', 'write', 'fsync', 'readdir', 'sleep', 'execFile']) {
    assert.equal(calls.atOnce(name), false, name);
  }
});
