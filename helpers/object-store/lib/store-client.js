'use strict';
// The S3 client the helper talks through, and the one place where the store's failures become
// POSIX error codes. Every request of the helper goes through an ObjectStore; it may be called
// from any number of requests at once (the client keeps a pool of connections).
const http = require('node:http');
const https = require('node:https');
const { S3Client } = require('@aws-sdk/client-s3');
const { NodeHttpHandler } = require('@smithy/node-http-handler');
const { HelperError } = require('../../lib/helper-error');

// Connections kept open to the store: more than the requests the helper serves at once, since one
// listing or upload runs several store requests of its own.
const maxSockets = 128;

function makeClient(settings) {
  const agentOptions = { keepAlive: true, maxSockets };
  return new S3Client({
    endpoint: settings.endpoint,
    region: settings.region,
    forcePathStyle: settings.forcePathStyle,
    credentials: {
      accessKeyId: settings.accessKeyId,
      secretAccessKey: settings.secretAccessKey,
    },
    // Checksums only where an operation needs one: a streamed upload with one is refused by
    // stores that want a Content-Length (411 MissingContentLength).
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED',
    maxAttempts: 3,
    requestHandler: new NodeHttpHandler({
      connectionTimeout: 5000,
      requestTimeout: 120000,
      httpAgent: new http.Agent(agentOptions),
      httpsAgent: new https.Agent(agentOptions),
    }),
  });
}

// The HTTP status of a store error, when it came with a response.
function statusOf(error) {
  return error?.$metadata?.httpStatusCode ?? error?.$response?.statusCode;
}

function isNotFound(error) {
  return error?.name === 'NotFound' || error?.name === 'NoSuchKey' || statusOf(error) === 404;
}

function isPreconditionFailed(error) {
  return error?.name === 'PreconditionFailed' || statusOf(error) === 412;
}

const codesByName = new Map([
  ['NoSuchKey', 'ENOENT'],
  ['NotFound', 'ENOENT'],
  ['NoSuchBucket', 'ENOENT'],
  ['AccessDenied', 'EACCES'],
  ['InvalidAccessKeyId', 'EACCES'],
  ['SignatureDoesNotMatch', 'EACCES'],
  ['EntityTooLarge', 'EFBIG'],
  ['QuotaExceeded', 'EDQUOT'],
  ['KeyTooLongError', 'ENAMETOOLONG'],
  ['PreconditionFailed', 'EEXIST'],
]);

const codesByStatus = new Map([
  [403, 'EACCES'],
  [404, 'ENOENT'],
  [412, 'EEXIST'],
  [413, 'EFBIG'],
]);

// A store failure as the HelperError a request answers with: its code chosen by the error's S3
// name or HTTP status, anything else (the store unreachable, a 500) EIO. The message names the
// store's error and its status, never the request's headers or signature.
function storeFailure(error, doing) {
  if (error instanceof HelperError) return error;
  const status = statusOf(error);
  const code = codesByName.get(error?.name) ?? codesByStatus.get(status) ?? 'EIO';
  const what = status !== undefined ? `${error.name} (HTTP ${status})` : errorText(error);
  return new HelperError(code, `object store: ${what} while ${doing}`);
}

function errorText(error) {
  if (error?.code !== undefined) return `${error.code}: ${error.message}`;
  return String(error?.message ?? error);
}

module.exports = { makeClient, storeFailure, isNotFound, isPreconditionFailed, statusOf };
