'use strict';
// A helper out of descriptors says so (EMFILE), for opens and for walks alike, and serves again
// once handles are released: a walk that failed half-way keeps no descriptor.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

test('out of descriptors, requests answer EMFILE, and failed ones keep none', async () => {
  const tree = temporaryDirectory('directory-helper-limit-');
  fs.mkdirSync(path.join(tree.directory, 'a', 'b', 'c'), { recursive: true });
  fs.writeFileSync(path.join(tree.directory, 'a', 'b', 'c', 'deep.txt'), 'deep');
  fs.writeFileSync(path.join(tree.directory, 'top.txt'), 'top');
  const helper = HelperSession.start(tree.directory, {}, ['prlimit', '--nofile=64:64']);
  try {
    const handles = [];
    for (;;) {
      const opened = await helper.request({ op: 'open', path: '/top.txt', flags: ['read'] });
      if (!opened.ok) {
        assert.equal(opened.error.code, 'EMFILE');
        break;
      }
      handles.push(opened.result.handle);
      assert.ok(handles.length < 64, 'the limit did not apply');
    }
    // One descriptor is left over (the last open failed on its second); with one more released,
    // a walk down three directories fails at its third, again and again.
    await helper.ok({ op: 'release', handle: handles.pop() });
    for (let i = 0; i < 20; i++) {
      await helper.fails({ op: 'getattr', path: '/a/b/c/deep.txt' }, 'EMFILE');
    }
    // Had those walks kept their first two, this would fail too.
    for (const handle of handles.splice(0, 2)) await helper.ok({ op: 'release', handle });
    for (let i = 0; i < 20; i++) {
      assert.equal((await helper.ok({ op: 'getattr', path: '/a/b/c/deep.txt' })).size, 4);
      assert.equal((await helper.readFile('/a/b/c/deep.txt')).toString(), 'deep');
      assert.equal((await helper.ok({ op: 'readdir', path: '/a/b' })).length, 1);
    }
    for (const handle of handles) await helper.ok({ op: 'release', handle });
  } finally {
    assert.equal((await helper.end()).code, 0);
    tree.remove();
  }
});
