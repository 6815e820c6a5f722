'use strict';
// The object-store helper's own signed HEADs and PUTs answer as the SDK's HeadObject and
// PutObject do, on the tests' object store: for keys of every kind of character, with user
// metadata, for a missing key (NotFound, 404), with a wrong secret (refused, 403), and PUTs with
// If-None-Match and If-Match (PreconditionFailed, 412). Environment: VANTU_OBJECT_STORE_DIR,
// VANTU_SOURCE_ROOT.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = process.env.VANTU_SOURCE_ROOT;
const storeDirectory = process.env.VANTU_OBJECT_STORE_DIR;
if (!storeDirectory) {
  console.log('SKIP: no object store (VANTU_OBJECT_STORE_DIR is unset)');
  process.exit(77);
}
const { S3Client, PutObjectCommand, HeadObjectCommand, GetObjectCommand } = require(
  path.join(root, 'node_modules/@aws-sdk/client-s3'),
);
const { makeSignedRequests } = require(path.join(root, 'helpers/object-store/lib/signed-requests'));
const { storeSettings } = require(path.join(root, 'helpers/object-store/testing/store-settings'));

const settings = storeSettings(storeDirectory);
const client = new S3Client({
  endpoint: settings.endpoint,
  region: settings.region,
  forcePathStyle: true,
  requestChecksumCalculation: 'WHEN_REQUIRED',
  credentials: { accessKeyId: settings.accessKeyId, secretAccessKey: settings.secretAccessKey },
});
const bucket = `vt-signed-requests-${process.pid}`;
execFileSync('bash', [
  path.join(root, 'scripts/object-store.sh'),
  'make-bucket',
  storeDirectory,
  bucket,
]);

const keys = [
  'plain.txt',
  'dir/with space/and+plus.txt',
  "marks!'()*~.txt",
  'percent%20and%2Fslash',
  'unicode/é中文/😀',
  'equals=and&amp;?query#hash',
  'dir/trailing/',
];

async function sdkHead(key) {
  try {
    const answer = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    return {
      etag: answer.ETag,
      size: answer.ContentLength,
      lastModified: answer.LastModified.getTime(),
      metadata: answer.Metadata,
    };
  } catch (error) {
    return { failed: error.name, status: error.$metadata?.httpStatusCode };
  }
}

async function outcome(promise) {
  try {
    return await promise;
  } catch (error) {
    return { failed: error.name, status: error.$metadata?.httpStatusCode };
  }
}

(async () => {
  const signed = makeSignedRequests(settings, bucket);
  for (const [index, key] of keys.entries()) {
    await client.send(
      new PutObjectCommand({
        Bucket: bucket,
        Key: key,
        Body: 'x'.repeat(index),
        ContentLength: index,
        Metadata: { mode: '640', mtime: '2021-03-04T05:06:07.123456789Z' },
      }),
    );
  }
  for (const key of [...keys, 'missing', 'dir/with space/missing']) {
    assert.deepEqual(await outcome(signed.head(key)), await sdkHead(key), key);
  }
  assert.equal((await outcome(signed.head('missing'))).status, 404);
  const wrong = makeSignedRequests({ ...settings, secretAccessKey: 'not-the-secret' }, bucket);
  assert.equal((await outcome(wrong.head('plain.txt'))).status, 403);
  assert.equal(makeSignedRequests({ ...settings, forcePathStyle: false }, bucket), undefined);

  // PUTs: the object and its metadata as the SDK reads them back, under every kind of key.
  for (const key of keys.map((key) => `put/${key}`)) {
    const body = Buffer.from(`body of ${key}`);
    const etag = await signed.put({ key, body, metadata: { mode: '600', type: 'symlink' } });
    const head = await sdkHead(key);
    assert.deepEqual(
      [head.etag, head.size, head.metadata],
      [etag, body.length, { mode: '600', type: 'symlink' }],
      key,
    );
    const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    assert.equal(
      Buffer.from(await got.Body.transformToByteArray()).toString(),
      body.toString(),
      key,
    );
  }
  const key = 'put/conditional';
  const first = await signed.put({ key, body: Buffer.from('one'), ifNoneMatch: true });
  const refused = await outcome(signed.put({ key, body: Buffer.from('two'), ifNoneMatch: true }));
  assert.deepEqual([refused.failed, refused.status], ['PreconditionFailed', 412]);
  const stale = await outcome(signed.put({ key, body: Buffer.from('two'), ifMatch: '"0123"' }));
  assert.equal(stale.status, 412);
  // This radosgw compares a PUT's If-Match with the ETag without its quotes (the helper then
  // sends it so): the quoted form fares as the SDK's, the bare one is taken.
  const quoted = await outcome(signed.put({ key, body: Buffer.from('two'), ifMatch: first }));
  const sdkQuoted = await outcome(
    client
      .send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: 'two', IfMatch: first }))
      .then((answer) => answer.ETag),
  );
  assert.equal(quoted.status, sdkQuoted.status);
  const current = (await sdkHead(key)).etag;
  const second = await signed.put({
    key,
    body: Buffer.from('three'),
    ifMatch: current.replace(/^"(.*)"$/, '$1'),
  });
  assert.equal((await sdkHead(key)).etag, second);
  const denied = await outcome(wrong.put({ key, body: Buffer.from('four') }));
  assert.deepEqual([denied.failed, denied.status], ['SignatureDoesNotMatch', 403]);
  console.log('PASS');
  process.exit(0);
})().catch((error) => {
  console.error(`FAIL: ${error.stack}`);
  process.exit(1);
});
