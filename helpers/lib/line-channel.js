'use strict';
// Synchronous line input and output on raw descriptors. The protocol has one request outstanding at
// a time, so blocking reads and writes are the fastest shape; process.stdin and process.stdout are
// never touched because they would switch the pipes (shared with the parent) to non-blocking mode.
const fs = require('node:fs');

const sleepCell = new Int32Array(new SharedArrayBuffer(4));

// A descriptor that someone else made non-blocking answers EAGAIN; wait a moment instead of spinning.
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

function writeLine(fd, text) {
  writeAll(fd, Buffer.from(text, 'utf8'));
}

// Reads lines from fd until end of input and hands each one (without its newline) to onLine. Lines
// may be many megabytes long: the buffer grows to hold the longest one and is reused. A last line
// without a newline is handed over too.
function readLines(fd, onLine, initialSize = 4 << 20) {
  let buffer = Buffer.allocUnsafe(initialSize);
  let start = 0;
  let end = 0;
  let scan = 0;
  for (;;) {
    const found = scan < end ? buffer.subarray(scan, end).indexOf(10) : -1;
    if (found >= 0) {
      const newline = scan + found;
      onLine(buffer.toString('utf8', start, newline));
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
      if (end > start) onLine(buffer.toString('utf8', start, end));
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

module.exports = { readLines, writeLine, log };
