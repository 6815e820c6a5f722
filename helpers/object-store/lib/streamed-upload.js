'use strict';
// A multipart upload of a file's new version fed while the file is still being written from its
// start: each part whose bytes have all been written is sent at once, a few at a time (read from
// the spool and hashed by the request pool's threads), so that the close waits only for the last
// parts. Only the completion makes the new version, in one step: until then readers see the
// previous object, whole. A write into bytes already handed to a part ends the use of it (the
// caller aborts it and uploads the file whole instead). Used by one SpoolFile, from the helper's
// one thread.

// The most parts a multipart upload may have.
const mostParts = 10000;

// Writes past the contiguous start kept track of; a writer that leaves more holes than this is
// not writing in order.
const mostHoles = 256;

class StreamedUpload {
  // `prepare`: called when the first part is whole, an async function that checks what must
  // hold before the upload begins (the version it replaces) and gives the object's metadata.
  constructor(objects, key, file, { partSize, partsInFlight, prepare }) {
    this.objects = objects;
    this.key = key;
    this.file = file;
    this.partSize = partSize;
    this.partsInFlight = partsInFlight;
    this.prepare = prepare;
    this.metadata = undefined; // given to the upload at its start
    this.uploadId = undefined; // a promise, once begun
    this.contiguous = 0; // every byte below this was written
    this.holes = new Map(); // start -> end of bytes written past `contiguous`
    this.sentEnd = 0; // bytes handed to parts
    this.parts = []; // {partNumber, start, length, etag, done}, in order
    this.waiting = [];
    this.running = 0;
    this.failure = undefined;
    this.aborted = false;
  }

  get usable() {
    return this.failure === undefined && !this.aborted;
  }

  fail(error) {
    this.failure ??= error;
    this.dropWaiting(this.failure);
  }

  // Parts not started fail: none will start now.
  dropWaiting(error) {
    for (const part of this.waiting) part.reject(error);
    this.waiting = [];
  }

  // Bytes [start, end) were written: false when they change bytes a part already took (the
  // upload is then of no use), else the parts behind the contiguous start are queued.
  wrote(start, end) {
    if (start < this.sentEnd || !this.usable) return false;
    if (start <= this.contiguous) {
      this.contiguous = Math.max(this.contiguous, end);
      let merged = true;
      while (merged && this.holes.size > 0) {
        merged = false;
        for (const [holeStart, holeEnd] of this.holes) {
          if (holeStart > this.contiguous) continue;
          this.contiguous = Math.max(this.contiguous, holeEnd);
          this.holes.delete(holeStart);
          merged = true;
        }
      }
    } else {
      this.holes.set(start, Math.max(end, this.holes.get(start) ?? end));
      if (this.holes.size > mostHoles) return false;
    }
    while (this.sentEnd + this.partSize <= this.contiguous) {
      if (!this.queue(this.partSize)) return false;
    }
    this.pump();
    return true;
  }

  get begun() {
    return this.uploadId !== undefined;
  }

  begin() {
    this.uploadId = (async () => {
      this.metadata = await this.prepare();
      return this.objects.startMultipart(this.key, this.metadata);
    })();
    this.uploadId.catch((error) => this.fail(error));
  }

  queue(length) {
    if (this.parts.length >= mostParts) return false;
    if (!this.begun) this.begin();
    const part = {
      partNumber: this.parts.length + 1,
      start: this.sentEnd,
      length,
      etag: undefined,
    };
    part.done = new Promise((resolve, reject) => {
      part.resolve = resolve;
      part.reject = reject;
    });
    // Waited for only by finish: a part of an upload abandoned before fails unseen.
    part.done.catch(() => undefined);
    this.parts.push(part);
    if (this.usable) this.waiting.push(part);
    else part.reject(this.failure ?? new Error('the upload was abandoned'));
    this.sentEnd += length;
    return true;
  }

  pump() {
    while (this.running < this.partsInFlight && this.waiting.length > 0 && this.usable) {
      const part = this.waiting.shift();
      this.running++;
      this.send(part).finally(() => {
        this.running--;
        this.pump();
      });
    }
  }

  async send(part) {
    try {
      const uploadId = await this.uploadId;
      part.etag = await this.objects.uploadPart({
        key: this.key,
        uploadId,
        partNumber: part.partNumber,
        file: this.file,
        start: part.start,
        length: part.length,
      });
      part.resolve();
    } catch (error) {
      this.fail(error);
      part.reject(error);
    }
  }

  // Sends the rest of the file's `size` bytes as the last part and waits for every part: the
  // upload id and the parts ([{partNumber, etag}]) to complete it with. Fails when the upload
  // could not be used (the caller then uploads the file whole).
  async finish(size) {
    if (size < this.sentEnd || size > this.contiguous || this.holes.size > 0) {
      throw new Error('the file was not written in order');
    }
    if (size > this.sentEnd || this.parts.length === 0) {
      if (!this.queue(size - this.sentEnd)) throw new Error('too many parts');
    }
    this.pump();
    await Promise.all(this.parts.map((part) => part.done.catch(() => undefined)));
    if (!this.usable) throw this.failure ?? new Error('the upload was abandoned');
    return {
      uploadId: await this.uploadId,
      parts: this.parts.map(({ partNumber, etag }) => ({ partNumber, etag })),
    };
  }

  // Gives the upload up: no further part starts, and once those under way ended the store is
  // told to drop what it holds of it. Never fails (a store that cannot be told keeps the parts
  // until its own clean-up).
  async abort() {
    if (this.aborted) return;
    this.aborted = true;
    this.dropWaiting(new Error('the upload was abandoned'));
    if (!this.begun) return;
    let uploadId;
    try {
      uploadId = await this.uploadId;
    } catch {
      return;
    }
    // A part that reaches the store after the abort would be kept there.
    await Promise.all(this.parts.map((part) => part.done.catch(() => undefined)));
    await this.objects.abortMultipart(this.key, uploadId).catch(() => undefined);
  }
}

module.exports = { StreamedUpload };
