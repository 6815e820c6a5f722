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

function nowNanoseconds() {
  return BigInt(Date.now()) * 1000000n;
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
  }

  async truncate(objects, size) {
    await this.load(objects);
    await this.uploading;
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
    let etag;
    try {
      etag = await objects.upload(this.key, this.file, size, metadata, {
        ifNoneMatch: this.mustBeNew,
        ifMatch: this.mustBeNew ? undefined : this.basedOn,
      });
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

  async discard() {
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
