'use strict';
// One thread of a RequestPool: the HEADs, PUTs and parts of uploads it is sent, through a client
// of its own, each answered as {id, answer} or {id, failure} with the SDK error's name, code,
// status and message (never the request's headers).
const { parentPort, workerData } = require('node:worker_threads');
const { BucketObjects } = require('./bucket-objects');
const { makeClient, statusOf } = require('./store-client');
const { makeSignedRequests } = require('./signed-requests');

const bucket = workerData.bucket;
// The SDK's requests, as the helper's own thread makes them without a pool.
const objects = new BucketObjects(makeClient(workerData.settings), bucket);
const signed = makeSignedRequests(workerData.settings, bucket);

const requests = {
  async head({ key }) {
    if (signed !== undefined) return signed.head(key);
    return objects.headHere(key);
  },
  // The answer's ETag.
  async put(params) {
    if (signed !== undefined) return signed.put(params);
    return objects.putHere(params);
  },
  async putPart(params) {
    if (signed !== undefined) return signed.putPart(params);
    return objects.putPartHere(params);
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
