'use strict';
// Reads of one object opened for reading, by ranged GETs of the version that was opened (If-Match
// its ETag, so that a reader never gets a mix of two versions): a file read in order is fetched
// in large chunks, several ahead of the reader, since each GET costs milliseconds of latency
// before its first byte; a read elsewhere fetches just its own range. Used by one handle, its
// reads possibly in flight together.
const { HelperError } = require('../../lib/helper-error');
const { storeFailure, isPreconditionFailed } = require('./store-client');

const chunkSize = 8 << 20;
const mostChunksAhead = 4;

class RangedReader {
  constructor(objects, key, etag, size) {
    this.objects = objects;
    this.key = key;
    this.etag = etag;
    this.size = size;
    this.nextOffset = 0;
    this.ahead = 1;
    this.chunks = new Map(); // chunk index -> promise of its bytes
  }

  async read(offset, length) {
    if (offset >= this.size || length === 0) return Buffer.alloc(0);
    const end = Math.min(offset + length, this.size);
    const inOrder = offset === this.nextOffset || this.chunks.has(Math.floor(offset / chunkSize));
    this.nextOffset = end;
    if (!inOrder) {
      this.chunks.clear();
      this.ahead = 1;
      return this.fetch(offset, end);
    }
    const first = Math.floor(offset / chunkSize);
    const last = Math.floor((end - 1) / chunkSize);
    for (const index of this.chunks.keys()) if (index < first) this.chunks.delete(index);
    if (!this.chunks.has(last + 1) && last + 1 <= this.lastChunk()) {
      this.ahead = Math.min(this.ahead * 2, mostChunksAhead);
    }
    for (let index = first; index <= last + this.ahead && index <= this.lastChunk(); index++) {
      this.chunk(index);
    }
    const pieces = [];
    for (let index = first; index <= last; index++) {
      const bytes = await this.chunk(index);
      const chunkStart = index * chunkSize;
      pieces.push(
        bytes.subarray(
          Math.max(offset, chunkStart) - chunkStart,
          Math.min(end, chunkStart + bytes.length) - chunkStart,
        ),
      );
    }
    return pieces.length === 1 ? pieces[0] : Buffer.concat(pieces);
  }

  lastChunk() {
    return Math.floor((this.size - 1) / chunkSize);
  }

  chunk(index) {
    let bytes = this.chunks.get(index);
    if (bytes === undefined) {
      const start = index * chunkSize;
      bytes = this.fetch(start, Math.min(start + chunkSize, this.size));
      // A failed chunk is fetched again by the next read that needs it.
      bytes.catch(() => {
        if (this.chunks.get(index) === bytes) this.chunks.delete(index);
      });
      this.chunks.set(index, bytes);
    }
    return bytes;
  }

  // Bytes [start, end) of the opened version.
  async fetch(start, end) {
    try {
      return await this.objects.getRange(this.key, start, end - 1, this.etag);
    } catch (error) {
      if (isPreconditionFailed(error)) {
        throw new HelperError('ESTALE', 'the object was replaced since it was opened');
      }
      throw storeFailure(error, 'reading');
    }
  }

  // Chunks held: dropped when the handle is released.
  drop() {
    this.chunks.clear();
  }
}

module.exports = { RangedReader, chunkSize };
