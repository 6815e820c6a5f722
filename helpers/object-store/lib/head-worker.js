'use strict';
// One thread of a HeadPool: HEADs of the keys it is sent, through a client of its own, each
// answered as {id, head} or {id, failure} with the SDK error's name, code, status and message
// (never the request's headers).
const { parentPort, workerData } = require('node:worker_threads');
const { HeadObjectCommand } = require('@aws-sdk/client-s3');
const { makeClient, statusOf } = require('./store-client');

const client = makeClient(workerData.settings);
const bucket = workerData.bucket;

parentPort.on('message', async ({ id, key }) => {
  try {
    const answer = await client.send(new HeadObjectCommand({ Bucket: bucket, Key: key }));
    parentPort.postMessage({
      id,
      head: {
        etag: answer.ETag,
        size: answer.ContentLength ?? 0,
        lastModified: answer.LastModified?.getTime(),
        metadata: answer.Metadata ?? {},
      },
    });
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
