'use strict';
// Synchronous line input and output on raw descriptors. The protocol has one request outstanding at
// a time, so blocking reads and writes are the fastest shape; process.stdin and process.stdout are
// never touched because they would switch the pipes (shared with the parent) to non-blocking mode.
const fs = require('node:fs');

const sleepCell = new Int32Array(new SharedArrayBuffer(4));
// Output buffers up to this size are kept for the next line; larger ones are dropped after use.
const keptBufferSize = 16 << 20;

// A descriptor that someone else made non-blocking answers EAGAIN: wait a moment, do not spin.
function pause() {
  Atomics.wait(sleepCell, 0, 0, 1);
}

function isRetryable(error) {
  return error.code === 'EAGAIN' || error.code === 'EINTR';
}

function writeAll(fd, bytes) {
  let done = 0;
  while (done < bytes.length) {
    try {
      done += fs.writeSync(fd, bytes, done, bytes.length - done);
    } catch (error) {
      if (!isRetryable(error)) throw error;
      pause();
    }
  }
}

// Writes answer lines through one reused buffer. A line is handed over in pieces so that a large
// base64 payload is copied straight from its flat string: joining it to the rest first would make
// a rope that costs more to flatten (about 1.6 ms per MiB) than everything else in a read.
class LineWriter {
  constructor(fd) {
    this.fd = fd;
    this.buffer = Buffer.allocUnsafe(64 << 10);
  }

  // head and tail are any text; payload must be ASCII (base64), so its bytes are its characters.
  write(head, payload = '', tail = '') {
    const size = Buffer.byteLength(head) + payload.length + Buffer.byteLength(tail);
    let buffer = this.buffer;
    if (buffer.length < size) {
      buffer = Buffer.allocUnsafe(Math.max(size, buffer.length * 2));
      if (buffer.length <= keptBufferSize) this.buffer = buffer;
    }
    let at = buffer.write(head, 0, 'utf8');
    at += buffer.write(payload, at, 'latin1');
    at += buffer.write(tail, at, 'utf8');
    writeAll(this.fd, buffer.subarray(0, at));
  }
}

// Reads lines from fd until end of input and hands each one to onLine(buffer, start, end), without
// its newline; the bytes are valid only during the call. Lines may be many megabytes long: the
// buffer grows to hold the longest one and is reused. A last line without a newline counts too.
function readLines(fd, onLine, initialSize = 4 << 20) {
  let buffer = Buffer.allocUnsafe(initialSize);
  let start = 0;
  let end = 0;
  let scan = 0;
  for (;;) {
    const found = scan < end ? buffer.subarray(scan, end).indexOf(10) : -1;
    if (found >= 0) {
      const newline = scan + found;
      onLine(buffer, start, newline);
      start = newline + 1;
      scan = start;
      continue;
    }
    if (start === end) {
      start = end = scan = 0;
    } else {
      scan = end;
      if (end === buffer.length) {
        if (start > 0) {
          buffer.copy(buffer, 0, start, end);
        } else {
          const larger = Buffer.allocUnsafe(buffer.length * 2);
          buffer.copy(larger, 0, start, end);
          buffer = larger;
        }
        end -= start;
        scan -= start;
        start = 0;
      }
    }
    let count;
    try {
      count = fs.readSync(fd, buffer, end, buffer.length - end, null);
    } catch (error) {
      if (!isRetryable(error)) throw error;
      pause();
      continue;
    }
    if (count === 0) {
      if (end > start) onLine(buffer, start, end);
      return;
    }
    end += count;
  }
}

// Diagnostics go to standard error with a plain blocking write; a line that cannot be written is
// dropped rather than allowed to stop the helper.
function log(message) {
  try {
    fs.writeSync(2, `directory-helper: ${message}\n`);
  } catch {
    // Nothing sensible is left to report to.
  }
}

module.exports = { readLines, LineWriter, log };
