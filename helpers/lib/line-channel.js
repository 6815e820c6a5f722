'use strict';
// Line input and output on raw descriptors. With one request outstanding at a time, blocking reads
// and writes are the fastest shape; with many ("concurrent"), requests are read by the event loop
// (AsyncLineReader) while answers are still written with blocking writes, those that complete
// together gathered into one (GatheringLineWriter), so that two answers never interleave.
// process.stdin and process.stdout are never touched because they would switch the pipes (shared
// with the parent) to non-blocking mode.
const fs = require('node:fs');
const net = require('node:net');
const { readNow } = require('./pipe-look-addon');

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

function writeAllPieces(fd, pieces) {
  const total = pieces.reduce((sum, piece) => sum + piece.length, 0);
  let done = 0;
  while (done < total) {
    let skip = done;
    const rest = [];
    for (const piece of pieces) {
      if (skip >= piece.length) {
        skip -= piece.length;
      } else {
        rest.push(skip === 0 ? piece : piece.subarray(skip));
        skip = 0;
      }
    }
    try {
      done += fs.writevSync(fd, rest);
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

  // A line (any text, newline included) followed by raw bytes, in one writev: the bytes are not
  // copied.
  writeWithBytes(line, bytes) {
    const head = Buffer.from(line, 'utf8');
    writeAllPieces(this.fd, [head, bytes]);
  }
}

// A LineWriter that gathers short lines and writes them together, once this turn of the event
// loop has run: answers that complete together (many requests under way) then cost one write and
// one wake-up of the reader instead of one each. A long line, or one followed by raw bytes, goes
// out at once, after what is gathered. flush() writes what is gathered now; the owner calls it
// before it blocks in anything but the event loop. A write that fails later is handed to
// `onFailure`.
class GatheringLineWriter extends LineWriter {
  constructor(fd, onFailure, gatheredLimit = 64 << 10) {
    super(fd);
    this.onFailure = onFailure;
    this.gathered = Buffer.allocUnsafe(gatheredLimit);
    this.gatheredLength = 0;
    this.scheduled = false;
    this.flushSoon = () => {
      this.scheduled = false;
      try {
        this.flush();
      } catch (error) {
        this.onFailure(error);
      }
    };
  }

  write(head, payload = '', tail = '') {
    const size = Buffer.byteLength(head) + payload.length + Buffer.byteLength(tail);
    if (size > this.gathered.length - this.gatheredLength) this.flush();
    if (size > this.gathered.length) {
      super.write(head, payload, tail);
      return;
    }
    let at = this.gatheredLength;
    at += this.gathered.write(head, at, 'utf8');
    at += this.gathered.write(payload, at, 'latin1');
    at += this.gathered.write(tail, at, 'utf8');
    this.gatheredLength = at;
    if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(this.flushSoon);
    }
  }

  writeWithBytes(line, bytes) {
    this.flush();
    super.writeWithBytes(line, bytes);
  }

  flush() {
    if (this.gatheredLength === 0) return;
    const length = this.gatheredLength;
    this.gatheredLength = 0;
    writeAll(this.fd, this.gathered.subarray(0, length));
  }
}

// Reads lines from a descriptor, and the raw bytes that may follow a line, through one buffer that
// grows to hold the longest line (or run of bytes) and is reused. Lines may be many megabytes long.
//
// Waking a process that sleeps in read(2) costs tens of microseconds when the writer runs on
// another core, more than a short exchange itself. So right after a read brought input (the other
// side is then busy, and its next request usually follows within microseconds) the next read
// first looks without sleeping, for up to spinNanoseconds, through a non-blocking descriptor of
// the same pipe; only then does it block. Idle, it costs nothing: one short look after the last
// request, then a plain blocking read.
class LineReader {
  constructor(fd, initialSize = 4 << 20, spinNanoseconds = 50000n) {
    this.fd = fd;
    this.buffer = Buffer.allocUnsafe(initialSize);
    this.start = 0; // unread bytes are buffer[start, end)
    this.end = 0;
    this.scan = 0; // where the search for the next newline goes on
    this.spinNanoseconds = spinNanoseconds;
    this.spinFd = spinNanoseconds > 0n ? nonBlockingCopy(fd) : -1;
    this.lastReadBroughtInput = false;
  }

  close() {
    if (this.spinFd >= 0) fs.closeSync(this.spinFd);
    this.spinFd = -1;
  }

  // The next line as [start, end) of this.buffer, without its newline, or null at the end of the
  // input. A last line without a newline counts too. Valid until the next call of any method.
  nextLine() {
    for (;;) {
      const found =
        this.scan < this.end ? this.buffer.subarray(this.scan, this.end).indexOf(10) : -1;
      if (found >= 0) {
        const lineStart = this.start;
        const newline = this.scan + found;
        this.start = this.scan = newline + 1;
        return [lineStart, newline];
      }
      this.scan = this.end;
      if (this.fill(1) === 0) {
        if (this.end === this.start) return null;
        const line = [this.start, this.end];
        this.start = this.scan = this.end;
        return line;
      }
    }
  }

  // Whether a whole line is already buffered, so that the next nextLine() returns at once.
  hasBufferedLine() {
    return this.scan < this.end && this.buffer.subarray(this.scan, this.end).indexOf(10) >= 0;
  }

  // Exactly count raw bytes following the last line, as a view of this.buffer valid until the
  // next call; null when the input ends first. The bytes come from the buffer first, and the rest
  // is read straight into the buffer behind them: no other copy is made.
  readBytes(count) {
    while (this.end - this.start < count) {
      if (this.fill(count) === 0) return null;
    }
    const bytes = this.buffer.subarray(this.start, this.start + count);
    this.start += count;
    this.scan = this.start;
    return bytes;
  }

  // Drops count raw bytes following the last line, a buffer at a time; false when the input ends
  // first.
  skipBytes(count) {
    let left = count;
    while (left > 0) {
      if (this.end === this.start && this.fill(1) === 0) return false;
      const dropped = Math.min(left, this.end - this.start);
      this.start += dropped;
      left -= dropped;
    }
    this.scan = this.start;
    return true;
  }

  // Reads more input behind the unread bytes, making room so that `wanted` unread bytes fit.
  // Returns the count read, 0 at the end of the input.
  fill(wanted) {
    if (this.start === this.end) {
      this.start = this.end = this.scan = 0;
    }
    if (this.buffer.length - this.start < wanted || this.end === this.buffer.length) {
      const unread = this.end - this.start;
      if (this.start > 0 && this.buffer.length >= Math.max(wanted, unread + 1)) {
        this.buffer.copy(this.buffer, 0, this.start, this.end);
      } else {
        const larger = Buffer.allocUnsafe(Math.max(this.buffer.length * 2, wanted));
        this.buffer.copy(larger, 0, this.start, this.end);
        this.buffer = larger;
      }
      this.scan -= this.start;
      this.end = unread;
      this.start = 0;
    }
    const count = this.read(this.buffer, this.end, this.buffer.length - this.end);
    this.end += count;
    return count;
  }

  read(buffer, offset, length) {
    if (this.spinFd >= 0 && this.lastReadBroughtInput) {
      const count = this.spin(buffer, offset, length);
      if (count !== undefined) return count;
    }
    for (;;) {
      try {
        const count = fs.readSync(this.fd, buffer, offset, length, null);
        this.lastReadBroughtInput = count > 0;
        return count;
      } catch (error) {
        if (!isRetryable(error)) throw error;
        pause();
      }
    }
  }

  // Input that arrives within the spin time, or undefined.
  spin(buffer, offset, length) {
    const count = spinRead(this.spinFd, this.spinNanoseconds, buffer, offset, length);
    if (count === undefined) this.lastReadBroughtInput = false;
    return count;
  }
}

// Reads from the non-blocking descriptor `fd` what arrives within `nanoseconds`, or gives
// undefined. Each empty look through node:fs throws EAGAIN, about 3.5 µs even without its stack
// trace (not taken), and input that arrives during a look waits for the next: with the addon's
// readNow an empty look costs a tenth of that and throws nothing.
function spinRead(fd, nanoseconds, buffer, offset, length) {
  if (readNow !== undefined) {
    const until = process.hrtime.bigint() + nanoseconds;
    do {
      const count = readNow(fd, buffer, offset, length);
      if (count >= 0) return count;
    } while (process.hrtime.bigint() < until);
    return undefined;
  }
  const stackTraceLimit = Error.stackTraceLimit;
  Error.stackTraceLimit = 0;
  try {
    const until = process.hrtime.bigint() + nanoseconds;
    do {
      try {
        return fs.readSync(fd, buffer, offset, length, null);
      } catch (error) {
        if (error.code !== 'EAGAIN' && error.code !== 'EINTR') throw error;
      }
    } while (process.hrtime.bigint() < until);
    return undefined;
  } finally {
    Error.stackTraceLimit = stackTraceLimit;
  }
}

// A non-blocking descriptor of the pipe at fd, opened anew through /proc so that the flag is
// not set on the description the parent shares; -1 where fd is not a pipe (a new description of
// a regular file would read from its start) or cannot be opened again.
function nonBlockingCopy(fd) {
  try {
    if (!fs.fstatSync(fd).isFIFO()) return -1;
    return fs.openSync(`/proc/self/fd/${fd}`, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch {
    return -1;
  }
}

// Reads lines from fd until end of input and hands each one to onLine(buffer, start, end, reader),
// without its newline; the bytes are valid only until the call returns or calls reader.readBytes.
// onIdle, when given, runs after a line was handled whenever no other whole line is waiting.
function readLines(
  fd,
  onLine,
  initialSize = 4 << 20,
  spinNanoseconds = undefined,
  onIdle = undefined,
) {
  const reader = new LineReader(fd, initialSize, spinNanoseconds);
  try {
    for (;;) {
      const line = reader.nextLine();
      if (line === null) return;
      onLine(reader.buffer, line[0], line[1], reader);
      if (onIdle !== undefined && !reader.hasBufferedLine()) onIdle();
    }
  } finally {
    reader.close();
  }
}

// Reads lines and raw bytes like LineReader, for a helper that serves requests concurrently: the
// event loop watches the input, so the one thread stays free to take answers as they complete. A
// pipe is watched through a non-blocking descriptor of its own, opened anew through /proc, so the
// description the parent shares stays blocking; other input (a regular file) is read on the thread
// pool. Input is taken in while the caller asks for it, and at most `queuedLimit` bytes ahead.
class AsyncLineReader {
  constructor(fd, initialSize = 1 << 20, queuedLimit = 4 << 20) {
    this.fd = fd;
    this.buffer = Buffer.allocUnsafe(initialSize);
    this.start = 0; // unread bytes are buffer[start, end)
    this.end = 0;
    this.scan = 0;
    this.chunks = [];
    this.queued = 0;
    this.queuedLimit = queuedLimit;
    this.ended = false;
    this.failure = null;
    this.waiter = null;
    this.socket = null;
    const copy = nonBlockingCopy(fd);
    // nextLineNow() first looks at the pipe for a while without sleeping, as LineReader does.
    this.spinFd = copy;
    this.spinNanoseconds = 50000n;
    this.lastReadBroughtInput = false;
    if (copy >= 0) {
      this.socket = new net.Socket({ fd: copy, readable: true, writable: false });
      this.socket.on('data', (chunk) => this.arrived(chunk));
      this.socket.on('end', () => this.finished(null));
      this.socket.on('error', (error) => this.finished(error));
    }
  }

  // Stops reading; a wait for input under way ends as at the end of the input.
  close() {
    if (this.socket !== null) this.socket.destroy();
    this.socket = null;
    this.finished(null);
  }

  arrived(chunk) {
    if (this.waiter !== null) {
      const waiter = this.waiter;
      this.waiter = null;
      waiter(chunk);
      return;
    }
    this.chunks.push(chunk);
    this.queued += chunk.length;
    if (this.queued >= this.queuedLimit) this.socket?.pause();
  }

  finished(error) {
    this.ended = true;
    this.failure ??= error;
    if (this.waiter !== null) {
      const waiter = this.waiter;
      this.waiter = null;
      waiter(null);
    }
  }

  // The next piece of input, or null at its end; a read error is thrown.
  nextChunk() {
    if (this.chunks.length > 0) {
      const chunk = this.chunks.shift();
      this.queued -= chunk.length;
      if (this.queued < this.queuedLimit) this.socket?.resume();
      return Promise.resolve(chunk);
    }
    if (this.ended) {
      return this.failure === null ? Promise.resolve(null) : Promise.reject(this.failure);
    }
    if (this.socket === null) return this.readFromPool();
    return new Promise((resolve, reject) => {
      this.waiter = (chunk) => {
        if (chunk === null && this.failure !== null) reject(this.failure);
        else resolve(chunk);
      };
    });
  }

  readFromPool() {
    const chunk = Buffer.allocUnsafe(64 << 10);
    return new Promise((resolve, reject) => {
      fs.read(this.fd, chunk, 0, chunk.length, null, (error, count) => {
        if (error) reject(error);
        else resolve(count === 0 ? null : chunk.subarray(0, count));
      });
    });
  }

  // Appends the next piece of input to the buffer; returns its size, 0 at the end of the input.
  async fill() {
    const chunk = await this.nextChunk();
    if (chunk === null) return 0;
    this.append(chunk);
    return chunk.length;
  }

  // Makes room for `length` more bytes after the unread ones.
  makeRoom(length) {
    if (this.start === this.end) this.start = this.end = this.scan = 0;
    if (this.buffer.length - this.end < length) {
      const unread = this.end - this.start;
      if (this.buffer.length >= unread + length && this.start > 0) {
        this.buffer.copy(this.buffer, 0, this.start, this.end);
      } else {
        const larger = Buffer.allocUnsafe(Math.max(this.buffer.length * 2, unread + length));
        this.buffer.copy(larger, 0, this.start, this.end);
        this.buffer = larger;
      }
      this.scan -= this.start;
      this.end = unread;
      this.start = 0;
    }
  }

  append(chunk) {
    this.makeRoom(chunk.length);
    chunk.copy(this.buffer, this.end);
    this.end += chunk.length;
  }

  // Whether more input has come than was taken: a client that keeps requests in flight sends the
  // next before this one is answered.
  hasInputWaiting() {
    return this.end > this.start || this.chunks.length > 0;
  }

  // The next whole line already in the buffer, or undefined.
  takeLine() {
    const found = this.scan < this.end ? this.buffer.subarray(this.scan, this.end).indexOf(10) : -1;
    if (found < 0) {
      this.scan = this.end;
      return undefined;
    }
    const lineStart = this.start;
    const newline = this.scan + found;
    this.start = this.scan = newline + 1;
    return [lineStart, newline];
  }

  // At the end of the input: what is left as a last line without its newline, or null.
  lastLine() {
    if (this.end === this.start) return null;
    const line = [this.start, this.end];
    this.start = this.scan = this.end;
    return line;
  }

  // As LineReader.nextLine; the range is valid until the next call of any method.
  async nextLine() {
    for (;;) {
      const line = this.takeLine();
      if (line !== undefined) return line;
      if ((await this.fill()) === 0) return this.lastLine();
    }
  }

  // Input that arrives within the spin time, or undefined; only after a read that brought input,
  // since a client that is not sending makes the looking pure waste.
  spin() {
    if (this.spinFd < 0 || !this.lastReadBroughtInput) return undefined;
    const count = spinRead(
      this.spinFd,
      this.spinNanoseconds,
      this.buffer,
      this.end,
      this.buffer.length - this.end,
    );
    if (count === undefined) this.lastReadBroughtInput = false;
    return count;
  }

  // As nextLine, for a caller with nothing else under way: the input is waited for with a blocking
  // read of the shared descriptor, as a helper serving one request at a time waits, which wakes
  // this thread at once rather than through the event loop. What the event loop took in before
  // comes first. undefined when the descriptor does not block (the caller then awaits nextLine).
  nextLineNow() {
    for (;;) {
      const line = this.takeLine();
      if (line !== undefined) return line;
      if (this.chunks.length > 0) {
        const chunk = this.chunks.shift();
        this.queued -= chunk.length;
        if (this.queued < this.queuedLimit) this.socket?.resume();
        this.append(chunk);
        continue;
      }
      if (this.ended) {
        if (this.failure !== null) throw this.failure;
        return this.lastLine();
      }
      this.makeRoom(64 << 10);
      let count = this.spin();
      try {
        count ??= fs.readSync(this.fd, this.buffer, this.end, this.buffer.length - this.end, null);
        this.lastReadBroughtInput = count > 0;
      } catch (error) {
        if (error.code === 'EAGAIN') return undefined;
        if (error.code === 'EINTR') continue;
        throw error;
      }
      if (count === 0) {
        this.finished(null);
        return this.lastLine();
      }
      this.end += count;
    }
  }

  // Exactly count raw bytes following the last line, in a buffer of their own (the request that
  // carries them is served while later lines are read); null when the input ends first.
  async readBytes(count) {
    while (this.end - this.start < count) {
      if ((await this.fill()) === 0) return null;
    }
    const bytes = Buffer.allocUnsafe(count);
    this.buffer.copy(bytes, 0, this.start, this.start + count);
    this.start += count;
    this.scan = this.start;
    return bytes;
  }

  // As LineReader.skipBytes.
  async skipBytes(count) {
    let left = count;
    while (left > 0) {
      if (this.end === this.start && (await this.fill()) === 0) return false;
      const dropped = Math.min(left, this.end - this.start);
      this.start += dropped;
      left -= dropped;
    }
    this.scan = this.start;
    return true;
  }
}

// Diagnostics go to standard error with a plain blocking write; a line that cannot be written is
// dropped rather than allowed to stop the helper.
// loggerFor(name) gives the same for another helper, its lines marked with its own name.
function loggerFor(name) {
  return (message) => {
    try {
      fs.writeSync(2, `${name}: ${message}\n`);
    } catch {
      // Nothing sensible is left to report to.
    }
  };
}

const log = loggerFor('directory-helper');

module.exports = {
  readLines,
  LineReader,
  AsyncLineReader,
  LineWriter,
  GatheringLineWriter,
  log,
  loggerFor,
};
