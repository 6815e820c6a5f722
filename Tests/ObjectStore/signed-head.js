'use strict';
// The object-store helper's own signed HEAD answers as the SDK's HeadObject does, on the tests'
// object store: for keys of every kind of character, with user metadata, for a missing key
// (NotFound, 404), and with a wrong secret (refused, 403). Environment: VANTU_OBJECT_STORE_DIR,
// VANTU_SOURCE_ROOT.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED = 'true';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const root = process.env.VANTU_SOURCE_ROOT;
const storeDirectory = process.env.VANTU_OBJECT_STORE_DIR;
if (!storeDirectory) {
  console.log('SKIP: no object store (VANTU_OBJECT_STORE_DIR is unset)');
  process.exit(77);
}
const { S3Client, PutObjectCommand, HeadObjectCommand } = require(
  path.join(root, 'node_modules/@aws-sdk/client-s3'),
);
const { makeSignedHead } = require(path.join(root, 'helpers/object-store/lib/signed-head'));

const values = {};
for (const line of fs.readFileSync(path.join(storeDirectory, 'endpoint.env'), 'utf8').split('\n')) {
  const at = line.indexOf('=');
  if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
}
const settings = {
  endpoint: values.VANTU_S3_ENDPOINT,
  region: values.VANTU_S3_REGION,
  forcePathStyle: true,
  accessKeyId: values.VANTU_S3_ACCESS_KEY,
  secretAccessKey: values.VANTU_S3_SECRET_KEY,
};
const client = new S3Client({
  endpoint: settings.endpoint,
  region: settings.region,
  forcePathStyle: true,
  requestChecksumCalculation: 'WHEN_REQUIRED',
  credentials: { accessKeyId: settings.accessKeyId, secretAccessKey: settings.secretAccessKey },
});
const bucket = `vt-signed-head-${process.pid}`;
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

async function signedHeadOf(head, key) {
  try {
    return await head(key);
  } catch (error) {
    return { failed: error.name, status: error.$metadata?.httpStatusCode };
  }
}

(async () => {
  const head = makeSignedHead(settings, bucket);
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
    assert.deepEqual(await signedHeadOf(head, key), await sdkHead(key), key);
  }
  assert.deepEqual((await signedHeadOf(head, 'missing')).status, 404);
  const wrong = makeSignedHead({ ...settings, secretAccessKey: 'not-the-secret' }, bucket);
  assert.equal((await signedHeadOf(wrong, 'plain.txt')).status, 403);
  assert.equal(makeSignedHead({ ...settings, forcePathStyle: false }, bucket), undefined);
  console.log('PASS');
  process.exit(0);
})().catch((error) => {
  console.error(`FAIL: ${error.stack}`);
  process.exit(1);
});
