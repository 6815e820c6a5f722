'use strict';
// The store requests the helper makes of its bucket, each one S3 call (an upload: one PUT, or a
// multipart upload with its parts in parallel). Failures are thrown as the SDK gives them; the
// operations turn them into POSIX codes (storeFailure). Safe to call from many requests at once.
const fs = require('node:fs');
const {
  HeadObjectCommand,
  HeadBucketCommand,
  ListObjectsV2Command,
  PutObjectCommand,
  CopyObjectCommand,
  DeleteObjectCommand,
  DeleteObjectsCommand,
  GetObjectCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
  AbortMultipartUploadCommand,
} = require('@aws-sdk/client-s3');
const { Upload } = require('@aws-sdk/lib-storage');
const { isNotFound, isPreconditionFailed } = require('./store-client');

// Below this size an upload is one PUT of the bytes read whole; at and above it a multipart
// upload of parts this large, several in flight.
const multipartThreshold = 16 << 20;
const partSize = 16 << 20;
const partsInFlight = 4;

class BucketObjects {
  constructor(client, bucket) {
    this.client = client;
    this.bucket = bucket;
    // A RequestPool that makes the HEADs and PUTs on threads of its own, once the helper has set
    // one.
    this.requestPool = undefined;
    this.bareIfMatch = false;
  }

  send(command) {
    return this.client.send(command);
  }

  checkBucket() {
    return this.send(new HeadBucketCommand({ Bucket: this.bucket }));
  }

  // {etag, size, lastModified (ms), metadata}, or undefined when there is no such object.
  async head(key) {
    try {
      return await (this.requestPool?.head(key) ?? this.headHere(key));
    } catch (error) {
      if (isNotFound(error)) return undefined;
      throw error;
    }
  }

  // A HEAD through this thread's client, failures thrown as the SDK gives them.
  async headHere(key) {
    const answer = await this.send(new HeadObjectCommand({ Bucket: this.bucket, Key: key }));
    return {
      etag: answer.ETag,
      size: answer.ContentLength ?? 0,
      lastModified: answer.LastModified?.getTime(),
      metadata: answer.Metadata ?? {},
    };
  }

  // One page of a listing: {objects: [{key, etag, size, lastModified}], prefixes: [key], next}.
  async listPage(prefix, { delimiter = '/', token = undefined, maxKeys = 1000, after } = {}) {
    const answer = await this.send(
      new ListObjectsV2Command({
        Bucket: this.bucket,
        Prefix: prefix,
        Delimiter: delimiter === '' ? undefined : delimiter,
        ContinuationToken: token,
        StartAfter: token === undefined ? after : undefined,
        MaxKeys: maxKeys,
      }),
    );
    return {
      objects: (answer.Contents ?? []).map((item) => ({
        key: item.Key,
        etag: item.ETag,
        size: item.Size ?? 0,
        lastModified: item.LastModified?.getTime(),
      })),
      prefixes: (answer.CommonPrefixes ?? []).map((item) => item.Prefix),
      next: answer.IsTruncated ? answer.NextContinuationToken : undefined,
    };
  }

  // A PUT through this thread's client: its ETag, failures thrown as the SDK gives them.
  async putHere({ key, body, metadata, ifNoneMatch, ifMatch }) {
    const answer = await this.send(
      new PutObjectCommand({
        Bucket: this.bucket,
        Key: key,
        Body: body,
        ContentLength: body.length,
        Metadata: metadata,
        IfNoneMatch: ifNoneMatch ? '*' : undefined,
        IfMatch: ifMatch,
      }),
    );
    return answer.ETag;
  }

  // A whole object from bytes in memory; `ifNoneMatch`: only where no object has the key (412
  // otherwise); `ifMatch`: only while the object has that ETag. Its ETag. `handOver`: the body's
  // memory may be given to the thread that sends it (the caller uses it no more; a retry below
  // then sends a copy kept here).
  async put(
    key,
    body,
    metadata,
    { ifNoneMatch = false, ifMatch = undefined, handOver = false } = {},
  ) {
    const send = (match, give = false) => {
      const params = { key, body, metadata, ifNoneMatch, ifMatch: match };
      return this.requestPool?.put(params, give) ?? this.putHere(params);
    };
    if (ifMatch === undefined) return send(undefined, handOver);
    // Some radosgw versions compare a PUT's If-Match with the ETag without its quotes (a GET's
    // and a copy's as sent): a refusal while the object still has that ETag is tried so again,
    // and from then on sent so.
    const bare = ifMatch.replace(/^"(.*)"$/, '$1');
    if (this.bareIfMatch) return send(bare, handOver);
    try {
      return await send(ifMatch);
    } catch (error) {
      if (!isPreconditionFailed(error) || (await this.head(key))?.etag !== ifMatch) throw error;
      const etag = await send(bare);
      this.bareIfMatch = true;
      return etag;
    }
  }

  // The first `size` bytes of a file as the whole object at `key`, replaced in one step: a reader
  // sees the old object or the new one, never a mix. Its ETag.
  // `ifNoneMatch`: only where no object has the key; `ifMatch`: only while the object has that
  // ETag. For a multipart upload both are checked before it starts.
  async upload(key, file, size, metadata, { ifNoneMatch = false, ifMatch = undefined } = {}) {
    if (size < multipartThreshold) {
      // Read at once from the local spool: cheaper than the thread pool's two thread switches.
      // Memory of its own, so that it can be handed to the thread that sends it.
      const body = Buffer.allocUnsafeSlow(size);
      let done = 0;
      const fd = fs.openSync(file, 'r');
      try {
        while (done < size) {
          const got = fs.readSync(fd, body, done, size - done, done);
          if (got === 0) break;
          done += got;
        }
      } finally {
        fs.closeSync(fd);
      }
      return this.put(key, body.subarray(0, done), metadata, {
        ifNoneMatch,
        ifMatch,
        handOver: true,
      });
    }
    await this.checkVersion(key, { ifNoneMatch, ifMatch });
    const upload = new Upload({
      client: this.client,
      params: {
        Bucket: this.bucket,
        Key: key,
        Body: fs.createReadStream(file, { start: 0, end: size - 1, highWaterMark: 1 << 20 }),
        Metadata: metadata,
      },
      partSize,
      queueSize: partsInFlight,
      leavePartsOnError: false,
    });
    const answer = await upload.done();
    // Some stores answer a completed multipart upload without its ETag: the object's own is
    // asked for, since reads and the next upload of the file are made on that version (If-Match).
    if (answer.ETag) return answer.ETag;
    const head = await this.head(key);
    if (head?.etag === undefined) throw new Error('the uploaded object has no ETag');
    return head.etag;
  }

  // Fails as a refused precondition unless no object has the key (`ifNoneMatch`) or the object
  // has the ETag `ifMatch`: the check a multipart upload makes by itself, since S3 took
  // conditions on a multipart completion only late, and not every store checks them there.
  async checkVersion(key, { ifNoneMatch = false, ifMatch = undefined }) {
    if (!ifNoneMatch && ifMatch === undefined) return;
    const head = await this.head(key);
    if (ifNoneMatch ? head !== undefined : head?.etag !== ifMatch) {
      const error = new Error('the object is not the one expected');
      error.name = 'PreconditionFailed';
      throw error;
    }
  }

  // A multipart upload begun at `key` with the metadata the object will have: its upload id.
  async startMultipart(key, metadata) {
    const answer = await this.send(
      new CreateMultipartUploadCommand({ Bucket: this.bucket, Key: key, Metadata: metadata }),
    );
    if (!answer.UploadId) throw new Error('the store began a multipart upload without an id');
    return answer.UploadId;
  }

  // One part, `length` bytes of `file` from `start`, sent by a thread of the request pool (which
  // reads and hashes them there): its ETag.
  uploadPart(params) {
    return this.requestPool?.putPart(params) ?? this.putPartHere(params);
  }

  async putPartHere({ key, uploadId, partNumber, file, start, length }) {
    const body = Buffer.allocUnsafe(length);
    const fd = fs.openSync(file, 'r');
    try {
      let done = 0;
      while (done < length) {
        const got = fs.readSync(fd, body, done, length - done, start + done);
        if (got === 0) throw new Error('the spool file ended inside a part');
        done += got;
      }
    } finally {
      fs.closeSync(fd);
    }
    const answer = await this.send(
      new UploadPartCommand({
        Bucket: this.bucket,
        Key: key,
        UploadId: uploadId,
        PartNumber: partNumber,
        Body: body,
        ContentLength: length,
      }),
    );
    return answer.ETag;
  }

  // The object made of the parts ([{partNumber, etag}] in order), replacing the one at `key` in
  // one step. Its ETag.
  async completeMultipart(key, uploadId, parts) {
    const answer = await this.send(
      new CompleteMultipartUploadCommand({
        Bucket: this.bucket,
        Key: key,
        UploadId: uploadId,
        MultipartUpload: {
          Parts: parts.map(({ partNumber, etag }) => ({ PartNumber: partNumber, ETag: etag })),
        },
      }),
    );
    if (answer.ETag) return answer.ETag;
    const head = await this.head(key);
    if (head?.etag === undefined) throw new Error('the uploaded object has no ETag');
    return head.etag;
  }

  abortMultipart(key, uploadId) {
    return this.send(
      new AbortMultipartUploadCommand({ Bucket: this.bucket, Key: key, UploadId: uploadId }),
    );
  }

  // The object at `from` copied to `to`, with new metadata when `metadata` is given (the same
  // object then keeps its bytes), else its own. `ifMatch`: only while `from` has that ETag.
  // {etag, lastModified}.
  async copy(from, to, { metadata = undefined, ifMatch = undefined } = {}) {
    const answer = await this.send(
      new CopyObjectCommand({
        Bucket: this.bucket,
        Key: to,
        CopySource: `${this.bucket}/${encodeURIComponent(from)}`,
        MetadataDirective: metadata === undefined ? 'COPY' : 'REPLACE',
        Metadata: metadata,
        CopySourceIfMatch: ifMatch,
      }),
    );
    return {
      etag: answer.CopyObjectResult?.ETag,
      lastModified: answer.CopyObjectResult?.LastModified?.getTime(),
    };
  }

  remove(key) {
    return this.send(new DeleteObjectCommand({ Bucket: this.bucket, Key: key }));
  }

  // Up to 1000 keys in one request; throws when any of them could not be removed.
  async removeMany(keys) {
    if (keys.length === 0) return;
    const answer = await this.send(
      new DeleteObjectsCommand({
        Bucket: this.bucket,
        Delete: { Objects: keys.map((key) => ({ Key: key })), Quiet: true },
      }),
    );
    const failed = answer.Errors ?? [];
    if (failed.length > 0) {
      const error = new Error(`${failed.length} keys not removed: ${failed[0].Code}`);
      error.name = failed[0].Code;
      throw error;
    }
  }

  // Bytes [start, end] of the object (end included), while it has the ETag `ifMatch`.
  async getRange(key, start, end, ifMatch) {
    const answer = await this.send(
      new GetObjectCommand({
        Bucket: this.bucket,
        Key: key,
        Range: `bytes=${start}-${end}`,
        IfMatch: ifMatch,
      }),
    );
    const bytes = await answer.Body.transformToByteArray();
    // A view of the bytes, not a copy: a chunk read ahead is megabytes.
    return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  // The whole object written into the open descriptor `fd` from its start; the count written.
  async download(key, fd, ifMatch) {
    const answer = await this.send(
      new GetObjectCommand({ Bucket: this.bucket, Key: key, IfMatch: ifMatch }),
    );
    let at = 0;
    for await (const chunk of answer.Body) {
      let done = 0;
      while (done < chunk.length) {
        done += fs.writeSync(fd, chunk, done, chunk.length - done, at + done);
      }
      at += chunk.length;
    }
    return at;
  }
}

module.exports = { BucketObjects, multipartThreshold, partSize, partsInFlight };
