'use strict';
// What compare-object-store.sh does to its buckets directly, past every file system: putting the
// fixtures, checking that what a workload wrote has reached the store, removing it afterwards.
// The store and its keys come from the environment (VANTU_S3_ENDPOINT, VANTU_S3_REGION,
// VANTU_S3_ACCESS_KEY, VANTU_S3_SECRET_KEY, as scripts/object-store.sh writes them), never from
// the command line.
//   node bucket-work.js put-tree BUCKET PREFIX DIRECTORIES FILES   DIRECTORIES x FILES small objects
//   node bucket-work.js put-file BUCKET KEY FILE                   one object (multipart)
//   node bucket-work.js stored BUCKET PREFIX COUNT BYTES SECONDS   waits until the objects below
//       PREFIX (markers of directories aside) are COUNT holding BYTES in all; fails after SECONDS
//   node bucket-work.js delete BUCKET PREFIX                       removes every key below PREFIX
const fs = require('node:fs');
const {
  S3Client,
  PutObjectCommand,
  DeleteObjectCommand,
  ListObjectsV2Command,
} = require('@aws-sdk/client-s3');
const { Upload } = require('@aws-sdk/lib-storage');
const { NodeHttpHandler } = require('@smithy/node-http-handler');

// The SDK warns at every start that its later versions need a newer Node than this machine's.
process.removeAllListeners('warning');
process.on('warning', (warning) => {
  if (!`${warning.name} ${warning.message}`.includes('NodeVersionSupportWarning')) {
    console.error(warning.stack ?? warning);
  }
});

const parallel = 32;
const environment = process.env;
for (const name of [
  'VANTU_S3_ENDPOINT',
  'VANTU_S3_REGION',
  'VANTU_S3_ACCESS_KEY',
  'VANTU_S3_SECRET_KEY',
]) {
  if (!environment[name]) throw new Error(`${name} is not set`);
}
const client = new S3Client({
  endpoint: environment.VANTU_S3_ENDPOINT,
  region: environment.VANTU_S3_REGION,
  forcePathStyle: true,
  credentials: {
    accessKeyId: environment.VANTU_S3_ACCESS_KEY,
    secretAccessKey: environment.VANTU_S3_SECRET_KEY,
  },
  // This radosgw refuses the checksums the SDK would add to a streamed body by default.
  requestChecksumCalculation: 'WHEN_REQUIRED',
  responseChecksumValidation: 'WHEN_REQUIRED',
  requestHandler: new NodeHttpHandler({ httpAgent: { keepAlive: true, maxSockets: parallel } }),
});

// Runs work(item) for every item, `parallel` at a time.
async function eachInParallel(items, work) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) await work(items[next++]);
  };
  await Promise.all(Array.from({ length: Math.min(parallel, items.length) }, worker));
}

async function* keysBelow(bucket, prefix) {
  let ContinuationToken;
  do {
    const page = await client.send(
      new ListObjectsV2Command({ Bucket: bucket, Prefix: prefix, ContinuationToken }),
    );
    for (const object of page.Contents ?? []) yield object;
    ContinuationToken = page.IsTruncated ? page.NextContinuationToken : undefined;
  } while (ContinuationToken);
}

const works = {
  async 'put-tree'(bucket, prefix, directoriesText, filesText) {
    const keys = [];
    for (let d = 0; d < Number(directoriesText); d++) {
      for (let f = 0; f < Number(filesText); f++) {
        keys.push(`${prefix}dir-${String(d).padStart(3, '0')}/file-${String(f).padStart(5, '0')}`);
      }
    }
    await eachInParallel(keys, (Key) =>
      client.send(new PutObjectCommand({ Bucket: bucket, Key, Body: `${Key}\n` })),
    );
  },
  async 'put-file'(bucket, key, file) {
    const upload = new Upload({
      client,
      params: { Bucket: bucket, Key: key, Body: fs.createReadStream(file) },
      partSize: 16 * 1024 * 1024,
      queueSize: 4,
    });
    await upload.done();
  },
  async stored(bucket, prefix, countText, bytesText, secondsText) {
    const deadline = Date.now() + Number(secondsText) * 1000;
    let count = 0;
    let bytes = 0;
    for (;;) {
      count = 0;
      bytes = 0;
      for await (const object of keysBelow(bucket, prefix)) {
        if (object.Key.endsWith('/')) continue;
        count++;
        bytes += object.Size;
      }
      if (count === Number(countText) && bytes === Number(bytesText)) return;
      if (Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    throw new Error(
      `below ${bucket}/${prefix}: ${count} objects of ${bytes} bytes, not ${countText} of ${bytesText}`,
    );
  },
  async delete(bucket, prefix) {
    const keys = [];
    for await (const object of keysBelow(bucket, prefix)) keys.push(object.Key);
    await eachInParallel(keys, (Key) =>
      client.send(new DeleteObjectCommand({ Bucket: bucket, Key })),
    );
  },
};

const [work, ...rest] = process.argv.slice(2);
if (!works[work]) {
  console.error('usage: bucket-work.js put-tree|put-file|stored|delete BUCKET ...');
  process.exit(2);
}
works[work](...rest).catch((error) => {
  console.error(`bucket-work ${work}: ${error.message}`);
  process.exit(1);
});
