'use strict';
// HEADs and PUTs of objects signed with the SDK's own signer and sent on a kept-alive connection
// of node's HTTP client, without the SDK's middleware, which spends about 0.8 ms of CPU on every
// request where this spends 0.15 (10,000 HEADs of one bucket: 7.5 s of CPU against 1.2 s): a
// listing's entries each need a HEAD for their metadata, and every file closed waits for its
// PUT. Only for a path-style endpoint without a path of its own; otherwise makeSignedRequests
// gives undefined and the SDK serves. Failures are thrown as the SDK's would be: named by the
// store's error code (or, for a HEAD, which has no body, by its HTTP status: "NotFound" for
// 404), with $metadata.httpStatusCode, or the connection's error. Used from one thread; many
// requests may be under way at once.
const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const http = require('node:http');
const https = require('node:https');
const { SignatureV4 } = require('@smithy/signature-v4');

// As the SDK's client: a few tries for a connection reset or a 5xx, each request given its time.
const attempts = 3;
const requestTimeout = 120000;

class NodeSha256 {
  constructor(secret) {
    this.hash =
      secret === undefined ? crypto.createHash('sha256') : crypto.createHmac('sha256', secret);
  }

  update(data) {
    this.hash.update(data);
  }

  async digest() {
    return new Uint8Array(this.hash.digest());
  }
}

// A key's path as S3 wants it: each part percent-encoded, including the characters
// encodeURIComponent leaves ("!'()*").
function encodedKey(key) {
  return key
    .split('/')
    .map((part) =>
      encodeURIComponent(part).replace(
        /[!'()*]/g,
        (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`,
      ),
    )
    .join('/');
}

const statusNames = new Map([
  [301, 'PermanentRedirect'],
  [400, 'BadRequest'],
  [403, 'Forbidden'],
  [404, 'NotFound'],
  [412, 'PreconditionFailed'],
]);

// The store's error: its code from the body's <Code> where there is one.
function failureOf(method, status, body = '') {
  const code = /<Code>([^<]{1,100})<\/Code>/.exec(body)?.[1];
  const error = new Error(`${method} answered ${status}${code === undefined ? '' : ` ${code}`}`);
  error.name =
    code ?? statusNames.get(status) ?? (status >= 500 ? 'ServiceUnavailable' : 'UnknownError');
  error.$metadata = { httpStatusCode: status };
  return error;
}

// The user metadata of an answer's headers ("x-amz-meta-NAME"), as the SDK gives it.
function metadataOf(headers) {
  const metadata = {};
  for (const [name, value] of Object.entries(headers)) {
    if (name.startsWith('x-amz-meta-')) metadata[name.slice(11)] = value;
  }
  return metadata;
}

// {head(key) -> {etag, size, lastModified (ms), metadata}, put({key, body, metadata,
// ifNoneMatch, ifMatch}) -> its ETag, putPart({key, uploadId, partNumber, file, start, length})
// -> its ETag} for the bucket, or undefined when the endpoint is not one this serves.
function makeSignedRequests(settings, bucket) {
  const url = new URL(settings.endpoint);
  if (!settings.forcePathStyle || (url.pathname !== '/' && url.pathname !== '')) return undefined;
  const secure = url.protocol === 'https:';
  const transport = secure ? https : http;
  const agent = new transport.Agent({ keepAlive: true, maxSockets: 64 });
  const signer = new SignatureV4({
    service: 's3',
    region: settings.region,
    sha256: NodeSha256,
    uriEscapePath: false,
    applyChecksum: false,
    credentials: {
      accessKeyId: settings.accessKeyId,
      secretAccessKey: settings.secretAccessKey,
    },
  });
  const port = url.port === '' ? undefined : Number(url.port);
  // One request; resolves with {status, headers, body (text of a failure's body)}.
  const send = async (method, key, headers, body, query = {}) => {
    const path = `/${bucket}/${encodedKey(key)}`;
    const signed = await signer.sign({
      method,
      protocol: url.protocol,
      hostname: url.hostname,
      port,
      path,
      query,
      headers: { host: url.host, ...headers },
    });
    const search = new URLSearchParams(query).toString();
    return new Promise((resolve, reject) => {
      const request = transport.request(
        {
          agent,
          method,
          host: url.hostname,
          port,
          path: search === '' ? path : `${path}?${search}`,
          headers: signed.headers,
        },
        (answer) => {
          const pieces = [];
          answer.on('data', (piece) => {
            if (answer.statusCode !== 200) pieces.push(piece);
          });
          answer.on('error', reject);
          answer.on('end', () =>
            resolve({
              status: answer.statusCode,
              headers: answer.headers,
              body: Buffer.concat(pieces).toString('utf8'),
            }),
          );
        },
      );
      request.setTimeout(requestTimeout, () =>
        request.destroy(
          Object.assign(new Error('the store did not answer'), { code: 'ETIMEDOUT' }),
        ),
      );
      request.on('error', reject);
      request.end(body);
    });
  };
  // As the SDK's client: a connection reset or a 5xx is tried again, a few times.
  const withTries = async (method, key, headers, body, query) => {
    for (let attempt = 1; ; attempt++) {
      let answer;
      try {
        answer = await send(method, key, headers, body, query);
      } catch (error) {
        if (error.code === 'ETIMEDOUT' || attempt === attempts) throw error;
        continue;
      }
      if (answer.status === 200) return answer;
      if (answer.status < 500 || attempt === attempts) {
        throw failureOf(method, answer.status, answer.body);
      }
    }
  };
  const head = async (key) => {
    const { headers } = await withTries('HEAD', key, {
      'x-amz-content-sha256': 'UNSIGNED-PAYLOAD',
    });
    const modified = Date.parse(headers['last-modified'] ?? '');
    return {
      etag: headers.etag,
      size: Number(headers['content-length'] ?? 0),
      lastModified: Number.isNaN(modified) ? undefined : modified,
      metadata: metadataOf(headers),
    };
  };
  const put = async ({ key, body, metadata = {}, ifNoneMatch = false, ifMatch = undefined }) => {
    const headers = {
      'content-length': String(body.length),
      'x-amz-content-sha256': crypto.createHash('sha256').update(body).digest('hex'),
    };
    for (const [name, value] of Object.entries(metadata)) headers[`x-amz-meta-${name}`] = value;
    if (ifNoneMatch) headers['if-none-match'] = '*';
    if (ifMatch !== undefined) headers['if-match'] = ifMatch;
    const answer = await withTries('PUT', key, headers, body);
    return answer.headers.etag;
  };
  // One part of a multipart upload, its bytes read here from `length` bytes of `file` at
  // `start`, so that neither they nor their hash pass through the helper's thread. Its ETag.
  const putPart = async ({ key, uploadId, partNumber, file, start, length }) => {
    const body = Buffer.allocUnsafe(length);
    const handle = await fs.open(file, 'r');
    try {
      let done = 0;
      while (done < length) {
        const { bytesRead } = await handle.read(body, done, length - done, start + done);
        if (bytesRead === 0) throw new Error('the spool file ended inside a part');
        done += bytesRead;
      }
    } finally {
      await handle.close();
    }
    const headers = {
      'content-length': String(length),
      'x-amz-content-sha256': crypto.createHash('sha256').update(body).digest('hex'),
    };
    const query = { partNumber: String(partNumber), uploadId };
    const answer = await withTries('PUT', key, headers, body, query);
    return answer.headers.etag;
  };
  return { head, put, putPart };
}

module.exports = { makeSignedRequests, encodedKey };
