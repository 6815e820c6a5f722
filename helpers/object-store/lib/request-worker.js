'use strict';
// One thread of a RequestPool: the HEADs and PUTs it is sent, through a client of its own, each
// answered as {id, answer} or {id, failure} with the SDK error's name, code, status and message
// (never the request's headers).
const { parentPort, workerData } = require('node:worker_threads');
const { HeadObjectCommand, PutObjectCommand } = require('@aws-sdk/client-s3');
const { makeClient, statusOf } = require('./store-client');
const { makeSignedRequests } = require('./signed-requests');

const client = makeClient(workerData.settings);
const bucket = workerData.bucket;
const signed = makeSignedRequests(workerData.settings, bucket);

const requests = {
  async head({ key }) {
    if (signed !== undefined) return signed.head(key);
    const answer = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    return {
      etag: answer.ETag,
      size: answer.ContentLength ?? 0,
      lastModified: answer.LastModified?.getTime(),
      metadata: answer.Metadata ?? {},
    };
  },
  // The answer's ETag.
  async put({ key, body, metadata, ifNoneMatch, ifMatch }) {
    if (signed !== undefined) return signed.put({ key, body, metadata, ifNoneMatch, ifMatch });
    const answer = await client.send(
      new PutObjectCommand({
        Bucket: bucket,
        Key: key,
        Body: body,
        ContentLength: body.length,
        Metadata: metadata,
        IfNoneMatch: ifNoneMatch ? '*' : undefined,
        IfMatch: ifMatch,
      }),
    );
    return answer.ETag;
  },
};

parentPort.on('message', async ({ id, kind, params }) => {
  try {
    parentPort.postMessage({ id, answer: await requests[kind](params) });
  } catch (error) {
    parentPort.postMessage({
      id,
      failure: {
        name: String(error?.name ?? 'Error'),
        code: error?.code === undefined ? undefined : String(error.code),
        status: statusOf(error),
        message: String(error?.message ?? error),
      },
    });
  }
});
