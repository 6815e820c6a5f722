'use strict';
// Read-ahead for files read in order: after a read that went on from where its handle's last one
// ended, the next piece of the same size is read while the other side takes in the answer, and
// the next read of exactly that piece is answered from it. A piece read ahead is dropped when it is
// old or when anything that may change a file is asked for, so every read still returns the
// file's bytes as they are when it is asked. Used by DirectoryOperations, on the helper's one
// thread: ReadAhead where requests are served one at a time, ConcurrentReadAhead where many are
// under way at once.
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
// the file; returns how many. A read of a regular file comes back short only at its end, so a
// short count ends it without a further read that would find nothing: a small file costs one
// call. A generator of system calls (see system-calls.js); the plain read uses it as well.
// Linux gives at most about 2 GiB to one read, short of any end.
const wholeInOneRead = 1 << 30;

function* readAt(fd, buffer, length, position) {
  let count = 0;
  while (count < length) {
    const asked = length - count;
    const got = yield ['read', fd, buffer, count, asked, position + count];
    count += got;
    if (got === 0 || (got < asked && asked <= wholeInOneRead)) break;
  }
  return count;
}

function readAtSync(fd, buffer, length, position) {
  let count = 0;
  while (count < length) {
    const asked = length - count;
    const got = fs.readSync(fd, buffer, count, asked, position + count);
    count += got;
    if (got === 0 || (got < asked && asked <= wholeInOneRead)) break;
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
    if (keepsReadAhead.has(request.op)) return false;
    this.plannedRead = null;
    this.piece = null;
    if (request.op === 'release') this.readEnds.delete(request.handle);
    return true;
  }

  afterOperation() {}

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
      count = readAtSync(planned.fd, this.buffer, planned.length, planned.offset);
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

// Read-ahead while many requests are under way. Each handle read in order may have a piece of its
// own (up to `maxPieces` handles at once), read right after the read before it was answered, in a
// buffer of its own that becomes the next read's answer. A piece must never hold bytes older than a
// change answered before the read that takes it arrived: every request that may change a file
// drops all pieces when it arrives, a piece is not read while any such request is under way, and
// a piece whose reading overlapped the arrival of one is thrown away when it is read.
class ConcurrentReadAhead {
  constructor(largestPiece, maxPieces = 8) {
    this.largestPiece = largestPiece;
    this.maxPieces = maxPieces;
    this.readEnds = new Map();
    this.planned = new Map(); // handle -> {offset, length}
    this.pieces = new Map(); // handle -> {offset, count, buffer, at}
    // Requests that may change a file: how many have arrived, and how many are under way.
    this.changesArrived = 0;
    this.changesUnderWay = 0;
  }

  // Called when a request arrives; returns whether it may change a file, for afterOperation.
  beforeOperation(request) {
    if (keepsReadAhead.has(request.op)) return false;
    this.changesArrived++;
    this.changesUnderWay++;
    this.planned.clear();
    this.pieces.clear();
    if (request.op === 'release') this.readEnds.delete(request.handle);
    return true;
  }

  // Called when the request has been served, whatever its outcome.
  afterOperation(changes) {
    if (changes) this.changesUnderWay--;
  }

  // The buffer holding [offset, offset + length) of this handle, when its piece is that range
  // and young enough; else null. A piece is used at most once.
  take(handle, offset, length) {
    const piece = this.pieces.get(handle);
    if (piece === undefined || piece.offset !== offset) return null;
    this.pieces.delete(handle);
    if (piece.count < length || length === 0) return null;
    if (process.hrtime.bigint() - piece.at > readAheadLifetimeNanoseconds) return null;
    return piece.buffer;
  }

  plan(handle, offset, count, asked) {
    const inOrder = this.readEnds.get(handle) === offset;
    this.readEnds.set(handle, offset + count);
    if (inOrder && asked >= readAheadFrom && count === asked && asked <= this.largestPiece) {
      this.planned.set(handle, { offset: offset + count, length: asked });
    }
  }

  // The piece planned for `handle`, taken out of the plan, when it may be read now; else null.
  startPiece(handle) {
    const planned = this.planned.get(handle);
    if (planned === undefined) return null;
    this.planned.delete(handle);
    if (this.changesUnderWay > 0) return null;
    return { ...planned, changesArrived: this.changesArrived };
  }

  // Keeps a piece read as `started` by startPiece gave it, unless a change arrived meanwhile.
  finishPiece(handle, started, buffer, count) {
    if (started.changesArrived !== this.changesArrived) return;
    this.pieces.delete(handle);
    if (this.pieces.size >= this.maxPieces) this.pieces.delete(this.pieces.keys().next().value);
    const at = process.hrtime.bigint();
    this.pieces.set(handle, { offset: started.offset, count, buffer, at });
  }

  forget(handle) {
    this.readEnds.delete(handle);
    this.planned.delete(handle);
    this.pieces.delete(handle);
  }
}

module.exports = { ReadAhead, ConcurrentReadAhead, readAt };
