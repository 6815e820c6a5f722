'use strict';
// Names the protocol's JSON text cannot carry: a backing name that is not UTF-8 is reported on
// standard error, once, with its bytes escaped, instead of vanishing from listings unannounced.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { HelperSession, temporaryDirectory } = require('../testing/helper-session');

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

test('a name that is not UTF-8 is reported once; the other names are listed as they are', async () => {
  const tree = temporaryDirectory('directory-helper-names-');
  const root = tree.directory;
  const inRoot = (...parts) => Buffer.concat([Buffer.from(`${root}/`), ...parts.map(Buffer.from)]);
  fs.mkdirSync(path.join(root, 'dir'));
  // Not UTF-8: a Latin-1 byte, a lone continuation byte, an encoded surrogate, an overlong "/".
  fs.writeFileSync(inRoot('dir/caf', [0xe9], '.txt'), 'latin-1');
  fs.writeFileSync(inRoot('dir/', [0x80]), 'continuation');
  fs.writeFileSync(inRoot('dir/', [0xed, 0xa0, 0x80], 's'), 'surrogate');
  fs.mkdirSync(inRoot('dir/', [0xc0, 0xaf]));
  // UTF-8, listed unchanged: a leading byte order mark must not be taken off as a decoder would.
  // U+FFFD itself is a name like any other.
  const fine = ['café.txt', '\ufeffmarked', 'plain', 'a\\b', "it's", 'lost\ufffd'];
  for (const name of fine) fs.writeFileSync(path.join(root, 'dir', name), name);

  const helper = HelperSession.start(root);
  for (let round = 0; round < 2; round++) {
    const listing = (await helper.ok({ op: 'readdir', path: '/dir' })).sort(byName);
    assert.deepEqual(
      listing.map(({ path: entryPath, name }) => [entryPath, name]),
      [...fine].sort().map((name) => [`/dir/${name}`, name]),
    );
  }
  // The root's listing holds no such name and reports none.
  assert.deepEqual(
    (await helper.ok({ op: 'readdir', path: '/' })).map(({ name }) => name),
    ['dir'],
  );
  assert.deepEqual(await helper.end(), { code: 0, signal: null });

  const reports = helper.stderr.split('\n').filter((line) => line.includes('cannot serve name'));
  assert.deepEqual(reports.sort(), [
    "directory-helper: cannot serve name '\\x80' in /dir: not UTF-8",
    "directory-helper: cannot serve name '\\xc0\\xaf' in /dir: not UTF-8",
    "directory-helper: cannot serve name '\\xed\\xa0\\x80s' in /dir: not UTF-8",
    "directory-helper: cannot serve name 'caf\\xe9.txt' in /dir: not UTF-8",
  ]);
  tree.remove();
});
