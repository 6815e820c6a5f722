'use strict';
// Only regular files are opened: a FIFO or a device in the tree is refused on its type before any
// open of it runs, so it can neither stall the helper nor act (a FIFO's waiting reader stays
// waiting; a device's own open never runs).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

const flagSets = [
  ['read'],
  ['write'],
  ['write', 'create'],
  ['read', 'write', 'create', 'truncate'],
];

test('FIFOs and device nodes are refused; a reader waiting on a FIFO keeps waiting', async (t) => {
  const tree = temporaryDirectory('directory-helper-types-');
  const fifo = path.join(tree.directory, 'pipe');
  execFileSync('mkfifo', [fifo]);
  const special = ['/pipe'];
  try {
    // As root: the node of the null device.
    execFileSync('mknod', [path.join(tree.directory, 'null'), 'c', '1', '3']);
    special.push('/null');
  } catch {
    t.diagnostic('no device node: mknod needs root');
  }
  // Blocks in its open of the FIFO until something opens it for writing.
  const reader = spawn('sh', ['-c', 'exec cat < "$1"', 'reader', fifo], { stdio: 'ignore' });
  const readerExited = new Promise((resolve) => reader.once('exit', () => resolve('exited')));
  const helper = HelperSession.start(tree.directory);
  try {
    for (const name of special) {
      for (const flags of flagSets) await helper.fails({ op: 'open', path: name, flags }, 'EINVAL');
      assert.equal((await helper.ok({ op: 'getattr', path: name })).isDirectory, false);
    }
    const waited = new Promise((resolve) => setTimeout(() => resolve('waiting'), 300));
    assert.equal(await Promise.race([readerExited, waited]), 'waiting');
  } finally {
    // Lets the reader go: an open for writing, closed at once, gives it end of file (ENXIO:
    // it is gone already).
    try {
      fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch (error) {
      if (error.code !== 'ENXIO') throw error;
    }
    await readerExited;
    assert.equal((await helper.end()).code, 0);
    tree.remove();
  }
});
