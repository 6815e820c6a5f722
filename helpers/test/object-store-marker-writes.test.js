'use strict';
// The object-store helper's writes of directory modes and times behind the answer: changes that
// come together go in one PUT, none is lost to a PUT under way or refused, and whoever settles
// the writes finds them in the store.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MarkerWrites } = require('../object-store/lib/marker-writes');
const { MetadataCache } = require('../object-store/lib/object-metadata');

// A bucket whose PUTs wait until released by the test (`hold`) and fail while `refuse` is set.
function fakeObjects() {
  const objects = {
    puts: [],
    refuse: false,
    held: null,
    async put(key, body, metadata, { ifMatch }) {
      objects.puts.push({ key, metadata, ifMatch });
      if (objects.held !== null) await objects.held;
      if (objects.refuse) throw Object.assign(new Error('changed'), { name: 'PreconditionFailed' });
      return `"etag-${objects.puts.length}"`;
    },
  };
  return objects;
}

function setUp() {
  const objects = fakeObjects();
  const cache = new MetadataCache();
  const rewrites = [];
  const logged = [];
  const writes = new MarkerWrites(
    objects,
    cache,
    async (helperPath, metadata) => rewrites.push({ helperPath, metadata }),
    (line) => logged.push(line),
  );
  return { objects, cache, rewrites, logged, writes };
}

test('a time and a mode set one after the other go in one PUT, on the version known', async () => {
  const { objects, cache, writes } = setUp();
  writes.queue('/d', 'd/', { mtime: 't1' }, '"v0"');
  writes.queue('/d', 'd/', { mtime: 't1', mode: '750' }, '"v0"');
  assert.deepEqual(cache.entryOf('d/').metadata, { mtime: 't1', mode: '750' });
  await writes.settle();
  assert.deepEqual(objects.puts, [
    { key: 'd/', metadata: { mtime: 't1', mode: '750' }, ifMatch: '"v0"' },
  ]);
  assert.equal(cache.entryOf('d/').etag, '"etag-1"');
});

test('a change during a PUT goes in the next one, on the version that PUT made', async () => {
  const { objects, cache, writes } = setUp();
  let release;
  objects.held = new Promise((resolve) => (release = resolve));
  writes.queue('/d', 'd/', { mode: '700' }, '"v0"');
  const settled = writes.settleOne('d/');
  await new Promise((resolve) => setImmediate(resolve));
  writes.queue('/d', 'd/', { mode: '755' }, '"v0"');
  objects.held = null;
  release();
  await settled;
  assert.deepEqual(
    objects.puts.map(({ metadata, ifMatch }) => [metadata.mode, ifMatch]),
    [
      ['700', '"v0"'],
      ['755', '"etag-1"'],
    ],
  );
  assert.equal(cache.entryOf('d/').etag, '"etag-2"');
  assert.deepEqual(cache.entryOf('d/').metadata, { mode: '755' });
});

test('a refused PUT leaves the newest change to a fresh look-up, and the cache forgets the marker', async () => {
  const { objects, cache, rewrites, writes } = setUp();
  objects.refuse = true;
  writes.queue('/a/d', 'a/d/', { mode: '711' }, '"v0"');
  await writes.settle('a/');
  assert.deepEqual(rewrites, [{ helperPath: '/a/d', metadata: { mode: '711' } }]);
  assert.equal(cache.entryOf('a/d/'), undefined);
});

test('settling a prefix starts and waits for the writes below it only', async () => {
  const { objects, writes } = setUp();
  writes.queue('/a/x', 'a/x/', { mode: '700' }, '"v0"');
  writes.queue('/b', 'b/', { mode: '700' }, '"v0"');
  await writes.settle('a/');
  assert.deepEqual(
    objects.puts.map(({ key }) => key),
    ['a/x/'],
  );
  await writes.settle();
  assert.equal(objects.puts.length, 2);
});
