'use strict';
// Read-ahead for files read in order: after a read that went on from where its handle's last one
// ended, the next piece of the same size is read while the other side takes in the answer, and
// the next read of exactly that piece is answered from it. A piece read ahead is dropped when it is
// old or when anything that may change a file is asked for, so every read still returns the
// file's bytes as they are when it is asked. Used by DirectoryOperations, on the helper's one
// thread.
const fs = require('node:fs');

// Reads in pieces of at least this size are followed by a read ahead.
const readAheadFrom = 64 << 10;
// A piece read ahead answers the next read of it only for this long.
const readAheadLifetimeNanoseconds = 20_000_000n;
// Operations that change no file's bytes, and so leave a piece read ahead good.
const keepsReadAhead = new Set([
  'read',
  'getattr',
  'readdir',
  'statfs',
  'ping',
  'readlink',
  'flush',
]);

// Reads up to `length` bytes at `position` into the start of `buffer`, fewer only at the end of
// the file; returns how many. The plain read uses it as well.
function readAt(fd, buffer, length, position) {
  let count = 0;
  while (count < length) {
    const got = fs.readSync(fd, buffer, count, length - count, position + count);
    if (got === 0) break;
    count += got;
  }
  return count;
}

class ReadAhead {
  // `largestPiece`: pieces longer than this are never read ahead (their buffer would not be kept).
  constructor(largestPiece) {
    this.largestPiece = largestPiece;
    // Where each handle's last read ended, the piece planned next, and the piece read ahead with
    // the buffer that holds its bytes.
    this.readEnds = new Map();
    this.plannedRead = null; // {handle, fd, offset, length}
    this.piece = null; // {handle, offset, count, at}
    this.buffer = null;
  }

  // Called before every operation: one that may change a file drops the piece planned and the
  // piece read ahead, and a release forgets where its handle's reads ended.
  beforeOperation(request) {
    if (keepsReadAhead.has(request.op)) return;
    this.plannedRead = null;
    this.piece = null;
    if (request.op === 'release') this.readEnds.delete(request.handle);
  }

  // The buffer holding [offset, offset + length) of this handle at its start, when the piece read
  // ahead is that range, is young enough, and nothing that could change a file was asked since;
  // else null. The piece is used at most once; when it is, `spare` (the caller's own read buffer)
  // becomes the buffer for the next piece, so the two are swapped and neither is copied.
  take(handle, offset, length, spare) {
    const piece = this.piece;
    if (piece === null || piece.handle !== handle || piece.offset !== offset) return null;
    this.piece = null;
    if (piece.count < length || length === 0) return null;
    if (process.hrtime.bigint() - piece.at > readAheadLifetimeNanoseconds) return null;
    const buffer = this.buffer;
    this.buffer = spare;
    return buffer;
  }

  // After a read of `count` bytes at `offset` (`asked` asked for), plans reading the next piece
  // of the same size when this read went on from where the handle's last one ended.
  plan(handle, fd, offset, count, asked) {
    const inOrder = this.readEnds.get(handle) === offset;
    this.readEnds.set(handle, offset + count);
    if (inOrder && asked >= readAheadFrom && count === asked) {
      this.plannedRead = { handle, fd, offset: offset + count, length: asked };
    }
  }

  // Reads the planned piece, while the other side takes in the answer just written.
  readPlanned() {
    const planned = this.plannedRead;
    if (planned === null) return;
    this.plannedRead = null;
    this.piece = null;
    if (planned.length > this.largestPiece) return;
    if (this.buffer === null || this.buffer.length < planned.length) {
      this.buffer = Buffer.allocUnsafe(Math.max(planned.length, 1 << 20));
    }
    let count;
    try {
      count = readAt(planned.fd, this.buffer, planned.length, planned.offset);
    } catch {
      count = 0; // the read itself will say what is wrong
    }
    this.piece = {
      handle: planned.handle,
      offset: planned.offset,
      count,
      at: process.hrtime.bigint(),
    };
  }
}

module.exports = { ReadAhead, readAt };
