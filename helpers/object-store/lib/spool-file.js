'use strict';
// An object opened for writing: its bytes in a spool file in the helper's state directory, which
// every handle of the path reads and writes, and which flush and release upload as the whole new
// object. The first write (or a read through a handle that writes) brings the object's current
// bytes into the spool; a truncating open starts from none. Uploads of one file run one after
// another; a write during an upload leaves the file changed, so the next flush uploads again.
// Used from the helper's one thread; its methods may be under way together.
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { HelperError } = require('../../lib/helper-error');
const { storeFailure, isPreconditionFailed } = require('./store-client');
const { metadataOf } = require('./object-metadata');
const { multipartThreshold, partSize, partsInFlight } = require('./bucket-objects');
const { StreamedUpload } = require('./streamed-upload');

function nowNanoseconds() {
  return BigInt(Date.now()) * 1000000n;
}

function sameMetadata(one, other) {
  const names = Object.keys(one);
  return (
    names.length === Object.keys(other).length && names.every((name) => one[name] === other[name])
  );
}

class SpoolFile {
  // `existing`: the object's {etag, size} when there is one to start from, else undefined.
  // `created`: a new file not yet in the store, which its first upload makes (`mustBeNew`: only
  // where no object has the key meanwhile).
  constructor(spoolDirectory, key, { existing, empty, mode, created = false, mustBeNew = false }) {
    this.spoolDirectory = spoolDirectory;
    this.key = key;
    this.existing = empty ? undefined : existing;
    // The version of the object the changes were made to: an upload replaces only that one, so
    // that a version another client uploaded meanwhile is never overwritten unseen.
    this.basedOn = existing?.etag;
    this.size = empty || existing === undefined ? 0 : existing.size;
    this.mode = mode;
    this.mtime = undefined; // set by a write or a utimes while open; the next upload stores it
    this.file = null; // path of the spool file, once made
    this.fd = null;
    this.loading = null;
    // A truncating open changes the object, and a new file is yet to be made.
    this.generation = (empty && existing !== undefined) || created ? 1 : 0;
    this.pending = created;
    this.mustBeNew = mustBeNew;
    this.uploadedGeneration = 0;
    this.uploading = Promise.resolve();
    this.handles = 0;
    this.unlinked = false;
    this.idleTimer = undefined; // the upload of a change made with no handle open
    // A file written from nothing may send its parts while it is written (StreamedUpload); one
    // whose bytes came from the store, or that was changed out of order, is uploaded whole.
    this.mayStream = this.size === 0;
    this.stream = null;
  }

  get dirty() {
    return this.generation !== this.uploadedGeneration;
  }

  // Makes the spool file and brings the object's bytes into it, once.
  load(objects) {
    this.loading ??= this.fill(objects);
    return this.loading;
  }

  async fill(objects) {
    const file = path.join(this.spoolDirectory, crypto.randomBytes(12).toString('hex'));
    // The spool is on a local disk: its calls are made at once, not through the thread pool,
    // whose two thread switches would cost more than a small write itself.
    const fd = fs.openSync(file, 'wx+', 0o600);
    this.file = file;
    this.fd = fd;
    if (this.existing !== undefined && this.size > 0) {
      try {
        this.size = await objects.download(this.key, fd, this.existing.etag);
      } catch (error) {
        this.loading = null;
        await this.discard();
        throw storeFailure(error, 'bringing the object into the spool');
      }
    }
  }

  async read(objects, offset, length) {
    await this.load(objects);
    const count = Math.max(0, Math.min(length, this.size - offset));
    const buffer = Buffer.allocUnsafe(count);
    let done = 0;
    while (done < count) {
      const got = fs.readSync(this.fd, buffer, done, count - done, offset + done);
      if (got === 0) break;
      done += got;
    }
    return buffer.subarray(0, done);
  }

  // Changes wait for an upload under way: a multipart upload reads the file as it goes, and must
  // not send a mix of two versions.
  async write(objects, offset, bytes) {
    await this.load(objects);
    await this.uploading;
    let done = 0;
    while (done < bytes.length) {
      done += fs.writeSync(this.fd, bytes, done, bytes.length - done, offset + done);
    }
    this.size = Math.max(this.size, offset + bytes.length);
    this.changed();
    if (this.mayStream) this.streamWrite(objects, offset, offset + bytes.length);
  }

  // Bytes [start, end) written: the parts of a file written in order go once they are whole.
  streamWrite(objects, start, end) {
    this.stream ??= new StreamedUpload(objects, this.key, this.file, {
      partSize,
      partsInFlight,
      prepare: async () => {
        await objects.checkVersion(this.key, this.conditions());
        return metadataOf({ mtime: this.mtime ?? nowNanoseconds(), mode: this.mode });
      },
    });
    if (!this.stream.wrote(start, end)) this.dropStream();
  }

  // What the next upload requires of the object it replaces.
  conditions() {
    return {
      ifNoneMatch: this.mustBeNew,
      ifMatch: this.mustBeNew ? undefined : this.basedOn,
    };
  }

  // Gives the parts sent so far up: the file is uploaded whole at its next upload.
  dropStream() {
    this.mayStream = false;
    const stream = this.stream;
    this.stream = null;
    return stream?.abort();
  }

  async truncate(objects, size) {
    await this.load(objects);
    await this.uploading;
    // Cut to nothing, the file is written anew from its start; a truncate that changes nothing
    // (as a program makes before writing from the start) leaves the parts sent so far.
    if (size === 0) {
      this.dropStream();
      this.mayStream = true;
    } else if (size !== this.size) {
      this.dropStream();
    }
    fs.ftruncateSync(this.fd, size);
    this.size = size;
    this.changed();
  }

  // A new mode or time for the next upload: an upload under way carries the old ones, so the
  // file counts as changed again.
  changeMetadata({ mode, mtime }) {
    if (mode !== undefined) this.mode = mode;
    if (mtime !== undefined) this.mtime = mtime;
    this.generation++;
  }

  changed() {
    this.generation++;
    this.mtime = nowNanoseconds();
  }

  // Uploads the spool as the whole object, unless nothing changed since the last upload; after
  // those under way. {etag, size, metadata} of what was stored, or undefined when nothing was.
  upload(objects, cache) {
    const run = this.uploading.then(() => this.uploadUntilClean(objects, cache));
    this.uploading = run.catch(() => undefined);
    return run;
  }

  // Changes made while an upload was under way are uploaded after it, before the caller is told.
  async uploadUntilClean(objects, cache) {
    let stored;
    while (this.dirty && !this.unlinked) stored = await this.uploadNow(objects, cache);
    return stored;
  }

  async uploadNow(objects, cache) {
    if (!this.dirty || this.unlinked) return undefined;
    const generation = this.generation;
    await this.load(objects);
    const metadata = metadataOf({ mtime: this.mtime ?? nowNanoseconds(), mode: this.mode });
    const size = this.size;
    const stream = this.stream;
    this.stream = null;
    // Bytes written after an upload change a version already stored, and go whole; an empty one
    // (a new file made at its open, a truncate) is still written from nothing.
    this.mayStream = size === 0;
    let etag;
    try {
      etag = await this.finishStream(objects, stream, size, metadata);
      etag ??= await objects.upload(this.key, this.file, size, metadata, this.conditions());
    } catch (error) {
      if (this.mustBeNew && isPreconditionFailed(error)) {
        throw new HelperError('EEXIST', 'another client made a file of this name meanwhile');
      }
      if (isPreconditionFailed(error)) {
        throw new HelperError(
          'ESTALE',
          `another client replaced the object since it was opened here; the changes are kept in ${this.file}`,
        );
      }
      throw storeFailure(error, 'uploading');
    }
    this.basedOn = etag;
    cache.rememberWritten(this.key, { etag, size, metadata });
    this.pending = false;
    this.mustBeNew = false;
    this.uploadedGeneration = generation;
    this.existing = { etag, size };
    return { etag, size, metadata };
  }

  // The object made from the parts sent while the file was written, and the rest: its ETag, or
  // undefined when there is no such upload to finish (it is then given up, and the caller
  // uploads the file whole). The version replaced is checked just before the completion, since
  // the store may not check a completion's conditions itself; the new metadata, when it is not
  // what the upload began with (the time of the last write, a chmod or utimes since), is set by
  // a copy of the new object onto itself.
  async finishStream(objects, stream, size, metadata) {
    if (stream === null) return undefined;
    if (!stream.begun || size < multipartThreshold) {
      stream.abort();
      return undefined;
    }
    let finished;
    try {
      finished = await stream.finish(size);
    } catch {
      stream.abort();
      return undefined;
    }
    try {
      await objects.checkVersion(this.key, this.conditions());
    } catch (error) {
      stream.abort();
      throw error;
    }
    let etag = await objects.completeMultipart(this.key, finished.uploadId, finished.parts);
    if (!sameMetadata(metadata, stream.metadata)) {
      etag = (await objects.copy(this.key, this.key, { metadata, ifMatch: etag })).etag;
    }
    return etag;
  }

  async discard() {
    this.dropStream();
    const { fd, file } = this;
    this.fd = null;
    this.file = null;
    try {
      if (fd !== null) fs.closeSync(fd);
      if (file !== null) fs.unlinkSync(file);
    } catch {
      // A spool file already gone is no loss.
    }
  }
}

module.exports = { SpoolFile, nowNanoseconds };
