'use strict';
// The object-store helper's pure parts: what it serves, its settings file's checks, keys, the
// metadata records carry, the cache listings use, and ranged reads assembled from chunks.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { servedRoot, readSettings } = require('../object-store/lib/settings');
const { ObjectKeys } = require('../object-store/lib/object-keys');
const {
  metadataOf,
  factsOf,
  recordOf,
  MetadataCache,
} = require('../object-store/lib/object-metadata');
const { RangedReader, chunkSize } = require('../object-store/lib/ranged-reader');

test('the served root: a bucket and a prefix ending in "/", or a clear refusal', () => {
  const cases = [
    ['photos', { bucket: 'photos', prefix: '' }],
    ['photos/2026', { bucket: 'photos', prefix: '2026/' }],
    ['photos/2026/', { bucket: 'photos', prefix: '2026/' }],
    ['a.b-c/x/y', { bucket: 'a.b-c', prefix: 'x/y/' }],
  ];
  for (const [text, expected] of cases) assert.deepStrictEqual(servedRoot(text), expected, text);
  for (const bad of [undefined, '', 'ab', 'Photos', '-x-', 'photos//x', 'photos/a//b']) {
    assert.throws(() => servedRoot(bad), /VANTU_REPO_ROOT/, String(bad));
  }
});

function settingsHome(mode, contents = undefined) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'object-store-settings-'));
  const file = path.join(home, 'settings.json');
  const settings = contents ?? {
    endpoint: 'http://127.0.0.1:9',
    region: 'us-east-1',
    forcePathStyle: true,
    accessKeyId: 'KEYID',
    secretAccessKey: 'top-secret-value',
  };
  fs.writeFileSync(file, typeof settings === 'string' ? settings : JSON.stringify(settings));
  fs.chmodSync(file, mode);
  return home;
}

test('settings: read at mode 0600 by its owner; refused with a message that keeps the secret', () => {
  const home = settingsHome(0o600);
  assert.strictEqual(readSettings(home).secretAccessKey, 'top-secret-value');
  const refusals = [
    [settingsHome(0o644), undefined, /mode 0644.*chmod 600/],
    [settingsHome(0o640), undefined, /mode 0640/],
    [home, process.geteuid() + 1, /owned by user/],
    [settingsHome(0o600, '{"secretAccessKey":"top-secret-value",'), undefined, /is not JSON/],
    [
      settingsHome(0o600, { endpoint: 'http://x', region: 'r', accessKeyId: 'k' }),
      undefined,
      /secretAccessKey/,
    ],
    [
      settingsHome(0o600, {
        endpoint: 'ftp://x',
        region: 'r',
        accessKeyId: 'k',
        secretAccessKey: 's',
      }),
      undefined,
      /endpoint/,
    ],
  ];
  for (const [where, user, message] of refusals) {
    assert.throws(
      () => readSettings(where, user),
      (error) => message.test(error.message) && !error.message.includes('top-secret-value'),
    );
  }
  // A link in place of the file is not followed.
  const linked = fs.mkdtempSync(path.join(os.tmpdir(), 'object-store-settings-'));
  fs.symlinkSync(path.join(home, 'settings.json'), path.join(linked, 'settings.json'));
  assert.throws(() => readSettings(linked), /cannot open.*ELOOP/);
  assert.throws(() => readSettings(''), /VANTU_HOME is not set/);
});

test('keys: prefix and path; markers end in "/"; paths that name no key are refused', () => {
  const keys = new ObjectKeys('pre/');
  assert.strictEqual(keys.keyOf('/a/b.txt'), 'pre/a/b.txt');
  assert.strictEqual(keys.keyOf('/'), 'pre/');
  assert.strictEqual(keys.directoryKeyOf('/a'), 'pre/a/');
  assert.strictEqual(keys.directoryKeyOf('/'), 'pre/');
  assert.strictEqual(keys.pathOf('pre/a/b/'), '/a/b');
  for (const bad of ['a', '/a/', '/a//b', '/./a', '/a/..']) {
    assert.throws(() => keys.keyOf(bad), { code: 'EINVAL' }, bad);
  }
  assert.throws(() => keys.keyOf(`/${'n'.repeat(1024)}`), { code: 'ENAMETOOLONG' });
});

test('records: the metadata time, mode and link win over what the listing says', () => {
  const stored = metadataOf({ mtime: 1767323045123456789n, mode: 0o600 });
  assert.deepStrictEqual(stored, { mtime: '2026-01-02T03:04:05.123456789Z', mode: '600' });
  const options = { withMode: true, withLinks: true };
  const item = { kind: 'file', size: 12, lastModified: Date.UTC(2026, 5, 1), metadata: stored };
  assert.deepStrictEqual(recordOf('/d/f', item, options), {
    path: '/d/f',
    name: 'f',
    isDirectory: false,
    size: 12,
    modifiedAt: '2026-01-02T03:04:05.123456789Z',
    mode: 0o600,
  });
  // Without metadata (an object another program wrote): LastModified and the usual bits.
  const plain = recordOf('/f', { ...item, metadata: { mode: 'rwx', mtime: 'yesterday' } }, options);
  assert.strictEqual(plain.modifiedAt, '2026-06-01T00:00:00.000000000Z');
  assert.strictEqual(plain.mode, 0o644);
  const directory = recordOf('/d', { kind: 'directory' }, options);
  assert.deepStrictEqual([directory.isDirectory, directory.mode], [true, 0o755]);
  const link = recordOf(
    '/l',
    { kind: 'file', size: 3, metadata: metadataOf({ target: 'a b' }) },
    options,
  );
  assert.deepStrictEqual(
    [link.type, link.mode, factsOf(metadataOf({ target: 'a b' })).target],
    ['symlink', 0o777, 'a b'],
  );
  // A target too long for the metadata is left to the object's body.
  assert.strictEqual(metadataOf({ target: 'x'.repeat(2000) }).target, undefined);
});

test('metadata cache: a listed object is known only while ETag, size and time match', () => {
  const cache = new MetadataCache(2);
  const seen = { etag: '"e1"', size: 5, lastModified: 1000, metadata: { mode: '600' } };
  cache.remember('a', seen);
  assert.deepStrictEqual(cache.metadataOfListed('a', seen), { mode: '600' });
  // A HEAD's time is whole seconds, a listing's has milliseconds.
  assert.deepStrictEqual(cache.metadataOfListed('a', { ...seen, lastModified: 1456 }), {
    mode: '600',
  });
  for (const changed of [{ etag: '"e2"' }, { size: 6 }, { lastModified: 2000 }]) {
    assert.strictEqual(cache.metadataOfListed('a', { ...seen, ...changed }), undefined);
  }
  // Written by this helper: its LastModified is taken from the first listing within a second.
  cache.rememberWritten('b', { etag: '"e3"', size: 1, metadata: { mode: '700' } }, 50000);
  assert.strictEqual(
    cache.metadataOfListed('b', { etag: '"e3"', size: 1, lastModified: 52000 }),
    undefined,
  );
  assert.deepStrictEqual(
    cache.metadataOfListed('b', { etag: '"e3"', size: 1, lastModified: 50500 }),
    { mode: '700' },
  );
  assert.strictEqual(
    cache.metadataOfListed('b', { etag: '"e3"', size: 1, lastModified: 51900 }),
    undefined,
  );
  // Bounded: the oldest goes first.
  cache.remember('c', seen);
  assert.strictEqual(cache.entryOf('a'), undefined);
});

// Serves ranges of `bytes` as the store would, counting the requests; the object is replaced
// (a 412 for the old ETag) when `replaced` is set.
function fakeObjects(bytes) {
  const fake = {
    requests: [],
    replaced: false,
    async getRange(key, start, end, ifMatch) {
      fake.requests.push([start, end]);
      if (fake.replaced) {
        const error = new Error('precondition');
        error.name = 'PreconditionFailed';
        error.$metadata = { httpStatusCode: 412 };
        throw error;
      }
      assert.strictEqual(ifMatch, '"v1"');
      return Buffer.from(bytes.subarray(start, end + 1));
    },
  };
  return fake;
}

test('ranged reads: in order in chunks read ahead, elsewhere just the range, never a mix', async () => {
  const size = chunkSize * 3 + 12345;
  const bytes = Buffer.alloc(size);
  for (let i = 0; i + 4 <= size; i += 4) bytes.writeUInt32LE(i, i);
  const objects = fakeObjects(bytes);
  const reader = new RangedReader(objects, 'k', '"v1"', size);
  const piece = 1 << 20;
  for (let offset = 0; offset < size; offset += piece) {
    const got = await reader.read(offset, piece);
    assert.ok(got.equals(bytes.subarray(offset, offset + piece)), `at ${offset}`);
  }
  // Four chunks for the whole file, each asked for once.
  assert.strictEqual(objects.requests.length, 4);
  assert.deepStrictEqual(objects.requests[3], [chunkSize * 3, size - 1]);
  assert.strictEqual((await reader.read(size, 10)).length, 0);
  objects.requests.length = 0;
  const far = await new RangedReader(objects, 'k', '"v1"', size).read(chunkSize + 7, 100);
  assert.ok(far.equals(bytes.subarray(chunkSize + 7, chunkSize + 107)));
  assert.deepStrictEqual(objects.requests, [[chunkSize + 7, chunkSize + 106]]);
  // A read across a chunk boundary joins the two.
  const across = new RangedReader(objects, 'k', '"v1"', size);
  await across.read(0, 10);
  const joined = await across.read(10, chunkSize);
  assert.ok(joined.equals(bytes.subarray(10, chunkSize + 10)));
  objects.replaced = true;
  await assert.rejects(new RangedReader(objects, 'k', '"v1"', size).read(0, 10), {
    code: 'ESTALE',
  });
});
