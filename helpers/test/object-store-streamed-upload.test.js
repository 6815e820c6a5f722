'use strict';
// The object-store helper's uploads of a file written in order: whole parts go while the file is
// written, the close sends the rest and completes; a write into bytes already sent, a failed part
// or another client's version made meanwhile never give a mix of two versions.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { SpoolFile } = require('../object-store/lib/spool-file');
const { StreamedUpload } = require('../object-store/lib/streamed-upload');
const { MetadataCache } = require('../object-store/lib/object-metadata');
const { partSize } = require('../object-store/lib/bucket-objects');

const MiB = 1 << 20;

function refused() {
  return Object.assign(new Error('not the version expected'), { name: 'PreconditionFailed' });
}

function readRange(file, start, length) {
  const bytes = Buffer.alloc(length);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, bytes, 0, length, start);
  } finally {
    fs.closeSync(fd);
  }
  return bytes;
}

// A bucket in memory with multipart uploads; parts are read from the spool when sent, as the
// request pool's threads do. `failPart`: the part number whose upload fails.
function fakeStore() {
  let tags = 0;
  const store = {
    objects: new Map(), // key -> {bytes, metadata, etag}
    uploads: new Map(), // upload id -> {key, metadata, parts: Map number -> bytes}
    calls: [],
    failPart: undefined,
    async checkVersion(key, { ifNoneMatch = false, ifMatch = undefined }) {
      const object = store.objects.get(key);
      if (ifNoneMatch && object !== undefined) throw refused();
      if (ifMatch !== undefined && object?.etag !== ifMatch) throw refused();
    },
    async startMultipart(key, metadata) {
      const id = `upload-${store.uploads.size + 1}`;
      store.uploads.set(id, { key, metadata, parts: new Map() });
      store.calls.push(['start', key]);
      return id;
    },
    async uploadPart({ uploadId, partNumber, file, start, length }) {
      store.calls.push(['part', partNumber, start, length]);
      await new Promise(setImmediate);
      if (partNumber === store.failPart) throw new Error('connection reset');
      store.uploads.get(uploadId)?.parts.set(partNumber, readRange(file, start, length));
      return `"part-${partNumber}"`;
    },
    async completeMultipart(key, uploadId, parts) {
      store.calls.push(['complete', parts.length]);
      const upload = store.uploads.get(uploadId);
      store.uploads.delete(uploadId);
      const bytes = Buffer.concat(parts.map(({ partNumber }) => upload.parts.get(partNumber)));
      const etag = `"tag-${++tags}"`;
      store.objects.set(key, { bytes, metadata: upload.metadata, etag });
      return etag;
    },
    async abortMultipart(key, uploadId) {
      store.calls.push(['abort']);
      store.uploads.delete(uploadId);
    },
    async copy(from, to, { metadata, ifMatch }) {
      store.calls.push(['copy']);
      const object = store.objects.get(from);
      if (object.etag !== ifMatch) throw refused();
      const etag = `"tag-${++tags}"`;
      store.objects.set(to, { bytes: object.bytes, metadata, etag });
      return { etag };
    },
    async upload(key, file, size, metadata, conditions) {
      store.calls.push(['whole', size]);
      await store.checkVersion(key, conditions);
      const etag = `"tag-${++tags}"`;
      store.objects.set(key, { bytes: readRange(file, 0, size), metadata, etag });
      return etag;
    },
  };
  return store;
}

function setUp(t, options = {}) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'streamed-upload-'));
  t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
  const store = fakeStore();
  const spool = new SpoolFile(directory, 'big', {
    empty: true,
    mode: 0o644,
    created: true,
    mustBeNew: true,
    ...options,
  });
  return { store, spool, cache: new MetadataCache() };
}

// Bytes that differ in every MiB, written through the spool in 1 MiB writes in order.
async function writeInOrder(spool, store, size) {
  const bytes = Buffer.alloc(size);
  for (let at = 0; at < size; at += 4) bytes.writeUInt32LE(at, at);
  for (let at = 0; at < size; at += MiB) {
    await spool.write(store, at, bytes.subarray(at, Math.min(at + MiB, size)));
  }
  return bytes;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

test('a file written in order sends its whole parts while it is written, the close the rest', async (t) => {
  const { store, spool, cache } = setUp(t);
  const size = 2 * partSize + 3 * MiB;
  const bytes = await writeInOrder(spool, store, size);
  await settle();
  const sent = store.calls.filter(([kind]) => kind === 'part').map(([, number]) => number);
  assert.deepEqual(sent, [1, 2], 'the two whole parts went before the close');
  const stored = await spool.upload(store, cache);
  const object = store.objects.get('big');
  assert.ok(object.bytes.equals(bytes), 'the object holds what was written');
  assert.deepEqual(
    store.calls.map(([kind]) => kind),
    ['start', 'part', 'part', 'part', 'complete', 'copy'],
  );
  // The upload began with the time of its first part; the object has the last write's.
  assert.equal(object.metadata.mtime, stored.metadata.mtime);
  assert.equal(spool.basedOn, object.etag);
  assert.equal(store.uploads.size, 0);
});

test('writes out of order within bytes not yet sent still go in parts', () => {
  const parts = [];
  const upload = new StreamedUpload(
    {
      startMultipart: async () => 'id',
      uploadPart: async (part) => parts.push(part.partNumber),
    },
    'key',
    '/nonexistent',
    { partSize: 4, partsInFlight: 2, prepare: async () => ({}) },
  );
  assert.equal(upload.wrote(4, 8), true);
  assert.equal(upload.sentEnd, 0, 'nothing goes while bytes before it are missing');
  assert.equal(upload.wrote(0, 4), true);
  assert.equal(upload.sentEnd, 8, 'both parts go once the hole is filled');
  assert.equal(upload.wrote(2, 3), false, 'a write into a part already sent ends the upload');
});

test('a write into bytes a part took, or a truncate that changes the size, sends the file whole', async (t) => {
  for (const change of ['rewrite', 'truncate']) {
    const { store, spool, cache } = setUp(t);
    const bytes = await writeInOrder(spool, store, partSize + 2 * MiB);
    await settle();
    if (change === 'rewrite') {
      await spool.write(store, 5, Buffer.from('changed'));
      Buffer.from('changed').copy(bytes, 5);
    } else {
      await spool.truncate(store, partSize + MiB);
    }
    await spool.upload(store, cache);
    await settle();
    const expected = change === 'rewrite' ? bytes : bytes.subarray(0, partSize + MiB);
    assert.ok(store.objects.get('big').bytes.equals(expected), change);
    const kinds = store.calls.map(([kind]) => kind);
    assert.ok(kinds.includes('abort') && kinds.includes('whole'), `${change}: ${kinds}`);
    assert.ok(!kinds.includes('complete'), change);
    assert.equal(store.uploads.size, 0, `${change}: the parts sent are dropped in the store`);
  }
});

test('a part that fails makes the close upload the file whole', async (t) => {
  const { store, spool, cache } = setUp(t);
  store.failPart = 2;
  const bytes = await writeInOrder(spool, store, 2 * partSize + MiB);
  await spool.upload(store, cache);
  await settle();
  assert.ok(store.objects.get('big').bytes.equals(bytes));
  const kinds = store.calls.map(([kind]) => kind);
  assert.ok(kinds.includes('abort') && kinds.includes('whole') && !kinds.includes('complete'));
});

test("another client's object made meanwhile fails the close, and nothing is completed", async (t) => {
  for (const [options, code] of [
    [{}, 'EEXIST'],
    [{ existing: { etag: '"old"', size: 9 }, created: false, mustBeNew: false }, 'ESTALE'],
  ]) {
    const { store, spool, cache } = setUp(t, options);
    if (options.existing)
      store.objects.set('big', { bytes: Buffer.from('old bytes'), etag: '"old"' });
    await writeInOrder(spool, store, partSize + MiB);
    const theirs = { bytes: Buffer.from('theirs'), metadata: {}, etag: '"theirs"' };
    store.objects.set('big', theirs);
    await assert.rejects(spool.upload(store, cache), { code });
    await settle();
    assert.equal(store.objects.get('big'), theirs, `${code}: their object stays`);
    assert.ok(!store.calls.some(([kind]) => kind === 'complete'), code);
    assert.equal(store.uploads.size, 0, code);
  }
});

test('a file below the multipart size makes no multipart request', async (t) => {
  const { store, spool, cache } = setUp(t);
  const bytes = await writeInOrder(spool, store, 3 * MiB);
  await spool.upload(store, cache);
  assert.ok(store.objects.get('big').bytes.equals(bytes));
  assert.deepEqual(
    store.calls.map(([kind]) => kind),
    ['whole'],
  );
});
