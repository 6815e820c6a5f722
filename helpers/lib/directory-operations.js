'use strict';
// The protocol's operations on a confined tree. Each takes the decoded request (and the raw bytes
// it carried, with "binary-data") and returns {result} or, for read, {dataBase64} or {data} (raw
// bytes); failures are thrown (node:fs errors or HelperError), or returned as {failure} where they
// are common enough for a throw to cost (a missing name). Each is a generator of system calls (see
// system-calls.js): perform() serves a request with synchronous calls, performAsync() with calls on
// libuv's thread pool, for a helper that has many requests under way at once ("concurrent").
// Open files are kept in a table of handles numbered from 1, never the raw descriptors, so a stale
// handle cannot reach a descriptor that was reused for another file; a handle released while a
// request still uses it is closed when the last such request is done.
const fs = require('node:fs');

// The set-group-id bit, which node:fs does not name.
const S_ISGID = 0o2000;
const { setExactTimes } = require('./exact-times');
const { isLastName, mostValueBytes } = require('./attribute-store');
const { HelperError } = require('./helper-error');
const { log } = require('./line-channel');
const { nameText, escapedName } = require('./name-text');
const { ReadAhead, ConcurrentReadAhead, readAt } = require('./read-ahead');
const { statusRecord, parseSharedDate, parseNanosecondDate } = require('./status-record');
const { runSync, runAsync } = require('./system-calls');

const { O_RDONLY, O_WRONLY, O_RDWR, O_CREAT, O_TRUNC, O_EXCL } = fs.constants;
// The bits of the access mode, which node:fs does not name.
const O_ACCMODE = O_RDONLY | O_WRONLY | O_RDWR;

// Status for records: times as whole nanoseconds, which the record cuts to milliseconds exactly.
const exactTimes = { bigint: true };

const listedStatus = { ...exactTimes, throwIfNoEntry: false };

// The largest read whose buffer is allocated before the file's size is known: the largest
// vantufs sends.
const readWithoutStatus = 1 << 20;

// Read buffers up to this size are kept for the next read; larger ones are dropped after use.
const keptReadBufferSize = 16 << 20;

// Entries of one listing whose status is asked for at once, when requests are served concurrently.
const listingLanes = 64;

// Operations on a handle, which a test delay holds up once they hold the handle.
const onHandle = new Set(['read', 'write', 'flush']);

// Where an operation's generator is kept on the function the table holds for it.
const steps = Symbol('steps');

// For tests only: VANTU_HELPER_TEST_DELAY=read:300,getattr:20 makes every request of those
// operations wait that many milliseconds before it is served (one on a handle: once it holds the
// handle), so that a test can make one request slow and know it. Undefined when the setting is unset or empty; a malformed one is refused.
function testDelays(setting) {
  if (setting === undefined || setting === '') return undefined;
  const delays = new Map();
  for (const item of setting.split(',')) {
    const parts = /^\s*([a-z]+):(\d+)\s*$/.exec(item);
    if (parts === null)
      throw new Error(`VANTU_HELPER_TEST_DELAY: cannot read ${JSON.stringify(item)}`);
    delays.set(parts[1], Number(parts[2]));
  }
  return delays;
}

function requireString(request, key) {
  const value = request[key];
  if (typeof value !== 'string') throw new HelperError('EINVAL', `${key} is not a string`);
  return value;
}

// A user or group id of a request: absent, or 0 to 2^32 - 2 (all ones means "unchanged" to
// chown(2), which a request says by leaving the id out).
function optionalID(request, key) {
  const value = request[key];
  if (value === undefined) return undefined;
  if (!Number.isSafeInteger(value) || value < 0 || value >= 0xffffffff) {
    throw new HelperError('EINVAL', `${key} is not a user or group id`);
  }
  return value;
}

function requireCount(request, key) {
  const value = request[key];
  if (!Number.isSafeInteger(value) || value < 0) {
    if (Number.isInteger(value) && value > 0) throw tooLarge(key);
    throw new HelperError('EINVAL', `${key} is not a non-negative integer`);
  }
  return value;
}

// A whole number past 2^53 cannot arrive exactly as a JSON number, and no file here can be that
// large: such an offset or size is refused as too large for a file, as a local disk refuses one
// past its largest file.
function tooLarge(key) {
  return new HelperError('EFBIG', `${key} is past the largest file size`);
}

// Where a read starts: past the largest file size there is nothing to read, as on a local disk.
function readOffset(request) {
  const offset = request.offset;
  if (Number.isInteger(offset) && offset > Number.MAX_SAFE_INTEGER) return undefined;
  return requireCount(request, 'offset');
}

// Flag words to open(2) flags; "exclusive" only where that extension is offered.
function openFlags(words, exclusiveOffered) {
  if (!Array.isArray(words)) throw new HelperError('EINVAL', 'flags is not a list');
  const known = new Set(['read', 'write', 'create', 'truncate']);
  if (exclusiveOffered) known.add('exclusive');
  for (const word of words) {
    if (!known.has(word)) {
      throw new HelperError('EINVAL', `unknown open flag ${JSON.stringify(word)}`);
    }
  }
  const reading = words.includes('read');
  const writing = words.includes('write');
  if (!reading && !writing) {
    throw new HelperError('EINVAL', 'open flags name neither read nor write');
  }
  if (words.includes('truncate') && !writing) {
    throw new HelperError('EINVAL', 'truncate needs write');
  }
  if (words.includes('exclusive') && !words.includes('create')) {
    throw new HelperError('EINVAL', 'exclusive needs create');
  }
  let flags = reading && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
  if (words.includes('create')) flags |= O_CREAT;
  if (words.includes('truncate')) flags |= O_TRUNC;
  if (words.includes('exclusive')) flags |= O_EXCL;
  return flags;
}

// Base64 decoded, refusing text that Buffer.from would quietly skip over or stop at (blanks, line
// breaks, stray "=", other characters): each of them shortens the output, so a count check catches
// it without a second pass. (The URL-safe letters "-" and "_" decode like "+" and "/".)
function decodeBase64(text, key = 'dataBase64') {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = Buffer.from(text, 'base64');
  if (text.length % 4 !== 0 || bytes.length !== (text.length / 4) * 3 - padding) {
    throw new HelperError('EINVAL', `${key} is not valid base64`);
  }
  return bytes;
}

// Whether the item may hold the attribute: Linux keeps "user." ones only on files and directories.
function holdsUserAttributes(name, stats) {
  return !name.startsWith('user.') || stats.isFile() || stats.isDirectory();
}

// A time in milliseconds as node:fs wants it for utimes. libuv cuts the seconds it is given to
// whole microseconds toward zero, and 5.678 s is a double just below that, which would come back a
// millisecond early: half a microsecond more, away from zero, makes the cut land on the intended
// microsecond (before 1970 too, where toward zero means later: -1.5 s would be kept as
// -1.499999 s). The seconds go in as numeric text because node:fs takes a negative number (a time
// before 1970) for "now".
function libuvSeconds(milliseconds) {
  const halfMicrosecond = milliseconds < 0 ? -0.0005 : 0.0005;
  return String((milliseconds + halfMicrosecond) / 1000);
}

// The failure an ENOENT thrown by node:fs would become, for an operation that found nothing.
function notFound(request) {
  return {
    failure: {
      code: 'ENOENT',
      message: `ENOENT: no such file or directory, ${DirectoryOperations.describe(request)}`,
    },
  };
}

class DirectoryOperations {
  // `extensions`: the names the ping offers; an operation of one not offered is refused as if
  // it did not exist, so a mount without it sees the base protocol only.
  // `attributes`: the AttributeStore of "xattr", needed when that is offered.
  constructor(
    tree,
    extensions = [],
    { concurrency = 1, delays = undefined, attributes = undefined } = {},
  ) {
    this.tree = tree;
    this.extensions = extensions;
    // With "concurrent" offered, requests overlap: no buffer, working directory or piece read
    // ahead is shared between two of them.
    this.concurrent = extensions.includes('concurrent');
    this.concurrency = concurrency;
    this.delays = delays ?? testDelays(process.env.VANTU_HELPER_TEST_DELAY);
    this.withMode = extensions.includes('mode');
    this.withLinks = extensions.includes('symlink');
    this.withExclusive = extensions.includes('exclusive');
    this.withOpenRecord = extensions.includes('open-record');
    this.withNanoseconds = extensions.includes('nanoseconds');
    this.withBinaryData = extensions.includes('binary-data');
    // With "shared-descriptors", an open for reading names its descriptor, which vantufs copies
    // and reads itself: each stays open until its handle's release (release closes it).
    this.withSharedDescriptors = extensions.includes('shared-descriptors');
    this.recordFacts = {
      withLinkCounts: extensions.includes('link'),
      withAllocation: extensions.includes('space'),
      withOwner: extensions.includes('owner'),
      withTimes: extensions.includes('times'),
    };
    this.withOwner = this.recordFacts.withOwner;
    this.withTimes = this.recordFacts.withTimes;
    // Only root can give what it makes to another user; anyone else's creations stay its own, as
    // on a file system it mounted for itself.
    this.appliesOwnership = this.withOwner && process.geteuid?.() === 0;
    this.attributes = extensions.includes('xattr') ? attributes : undefined;
    if (extensions.includes('xattr') && attributes === undefined) {
      throw new Error('"xattr" is offered without an attribute store');
    }
    this.handles = new Map(); // handle -> {fd, uses, released}
    this.nextHandle = 1;
    this.readBuffer = this.concurrent ? null : Buffer.allocUnsafe(1 << 20);
    this.readingAhead = this.concurrent
      ? new ConcurrentReadAhead(keptReadBufferSize)
      : new ReadAhead(keptReadBufferSize);
    // Names already reported as unservable, so that a directory listed again and again (every ls,
    // every backup run) reports each of them once.
    this.reportedNames = new Set();
  }

  // The operation and what it was about, for messages: getattr "/a", read handle 3.
  static describe(request) {
    const op = String(request.op);
    if (request.path !== undefined) return `${op} ${JSON.stringify(request.path)}`;
    if (request.oldPath !== undefined || request.newPath !== undefined) {
      return `${op} ${JSON.stringify(request.oldPath)} to ${JSON.stringify(request.newPath)}`;
    }
    if (request.handle !== undefined) return `${op} handle ${JSON.stringify(request.handle)}`;
    return op;
  }

  // Serves a request with synchronous calls; returns its outcome or throws.
  perform(request, bytes) {
    return runSync(this.serve(request, bytes));
  }

  // Whether a request that is the only one under way is better served at once with synchronous
  // calls: a trip through the thread pool costs two thread switches, more than most calls take.
  // Not a listing, whose entries' status is asked for many at a time, nor a request slowed on
  // purpose for a test.
  servedAtOnceWhenAlone(request) {
    return request.op !== 'readdir' && this.delays?.get(request.op) === undefined;
  }

  // Serves a request with calls on the thread pool; a promise of its outcome.
  performAsync(request, bytes) {
    return runAsync(this.serve(request, bytes));
  }

  *serve(request, bytes) {
    const changes = this.readingAhead.beforeOperation(request);
    try {
      const delay = this.delays?.get(request.op);
      if (delay !== undefined && !onHandle.has(request.op)) yield ['sleep', delay];
      const operation = DirectoryOperations.table.get(request.op);
      const extension = DirectoryOperations.extensionOps.get(request.op);
      const withheld = extension !== undefined && !this.extensions.includes(extension);
      if (operation === undefined || withheld) {
        throw new HelperError('ENOSYS', 'operation not supported');
      }
      // An entry put in the table from outside is a plain function, run as it is.
      if (operation[steps] === undefined) return operation.call(this, request, bytes);
      return yield* operation[steps].call(this, request, bytes);
    } finally {
      this.readingAhead.afterOperation(changes);
    }
  }

  // Runs use(fd), a generator method of this object, with the descriptor of the request's handle;
  // a release meanwhile leaves the descriptor open until use is done.
  *withHandle(request, use) {
    const number = request.handle;
    const handle = Number.isSafeInteger(number) ? this.handles.get(number) : undefined;
    if (handle === undefined) throw new HelperError('EBADF', 'unknown handle');
    handle.uses++;
    try {
      const delay = this.delays?.get(request.op);
      if (delay !== undefined) yield ['sleep', delay];
      return yield* use.call(this, handle.fd);
    } finally {
      yield* this.endUse(handle);
    }
  }

  *endUse(handle) {
    if (--handle.uses > 0 || !handle.released) return;
    try {
      yield ['close', handle.fd];
    } catch (error) {
      log(`closing a released handle: ${error.message}`);
    }
  }

  closeAll() {
    for (const handle of this.handles.values()) {
      try {
        fs.closeSync(handle.fd);
      } catch {
        // Closing at exit; nothing to report to.
      }
    }
    this.handles.clear();
  }

  *ping() {
    const result = { name: 'directory-helper' };
    if (this.extensions.length > 0) result.extensions = this.extensions;
    if (this.concurrent) result.concurrency = this.concurrency;
    // The process whose descriptors the open answers name: vantufs takes them only from the
    // process it launched itself.
    if (this.withSharedDescriptors) result.processId = process.pid;
    return { result };
  }

  // Answered from the file system holding the tree, never by walking it: it is asked on every
  // fsync. files counts the inodes in use (files and directories alike); directories is unknown.
  // With "space" offered, the answer also carries the file system's own figures, for df.
  *statfs() {
    const stats = yield ['statfs', this.tree.rootReference];
    const result = {
      files: Math.max(0, stats.files - stats.ffree),
      directories: 0,
      bytes: Math.max(0, (stats.blocks - stats.bfree) * stats.bsize),
    };
    if (this.extensions.includes('space')) {
      Object.assign(result, {
        blockSize: stats.bsize,
        totalBytes: stats.blocks * stats.bsize,
        freeBytes: stats.bfree * stats.bsize,
        availableBytes: stats.bavail * stats.bsize,
        totalFiles: stats.files,
        freeFiles: stats.ffree,
      });
    }
    return { result };
  }

  // A missing item is answered as a failure without throwing, the cheap way (see statusProbe).
  *getattr(request) {
    const stats = yield* this.tree.statusOf(request.path);
    if (stats === undefined) return notFound(request);
    return { result: this.record(request.path, stats) };
  }

  *readdir(request) {
    const operations = this;
    return yield* this.tree.withDirectory(request.path, function* (directory) {
      return yield* operations.list(request.path, directory);
    });
  }

  record(helperPath, stats) {
    return statusRecord(
      helperPath,
      stats,
      this.withMode,
      this.withLinks,
      this.withNanoseconds,
      this.recordFacts,
    );
  }

  // The records of the directory at `directory`, a path that reaches it alone.
  *list(helperPath, directory) {
    const prefix = helperPath === '/' ? '/' : `${helperPath}/`;
    // Read as text, a name that is not UTF-8 comes back with U+FFFD for its bad bytes and names
    // nothing. Only then is the directory read again as bytes, to tell such names from names that
    // hold U+FFFD itself: decoding every name by hand would slow every listing.
    let entries = yield ['readdir', directory, { withFileTypes: true }];
    if (entries.some((entry) => entry.name.includes('\ufffd'))) {
      entries = yield ['readdir', directory, { withFileTypes: true, encoding: 'buffer' }];
    }
    const served = [];
    for (const entry of entries) {
      const name = typeof entry.name === 'string' ? entry.name : nameText(entry.name);
      if (name === undefined) this.reportUnservableName(helperPath, entry.name);
      else served.push({ entry, name });
    }
    if (this.concurrent) {
      // The entries' status is asked for many at a time, each by its path through the directory's
      // descriptor (the working directory is the whole process's, and other requests run
      // meanwhile). The records keep the listing's order.
      const lookups = served.map(({ entry, name }) =>
        this.listedStatus(entry, prefix + name, `${directory}/${name}`),
      );
      const outcomes = yield ['parallel', lookups, listingLanes];
      const records = [];
      for (let i = 0; i < served.length; i++) {
        const { value, error } = outcomes[i];
        if (error !== undefined) throw error;
        if (value !== undefined) records.push(this.record(prefix + served[i].name, value));
      }
      return { result: records };
    }
    // Each entry is looked at by its bare name from inside the directory, made the working
    // directory for the listing (the inode `directory` reaches, wherever it is moved meanwhile):
    // the kernel then resolves one name per lstat, not the /proc path to it, a third less time.
    process.chdir(directory);
    try {
      const records = [];
      for (const { entry, name } of served) {
        const stats = yield* this.listedStatus(entry, prefix + name, name);
        if (stats !== undefined) records.push(this.record(prefix + name, stats));
      }
      return { result: records };
    } finally {
      process.chdir('/');
    }
  }

  // The status of one listed entry, reached as `reach`; undefined for an entry removed since the
  // listing was read, which is left out.
  *listedStatus(entry, entryPath, reach) {
    // A link is shown as what it names only where links are followed; else as itself.
    if (entry.isSymbolicLink() && this.tree.followsLinks) {
      let stats;
      try {
        stats = yield* this.tree.statusOf(entryPath);
      } catch {
        stats = undefined;
      }
      if (stats !== undefined) return stats;
    }
    return yield ['lstat', reach, listedStatus];
  }

  // The name cannot be listed, but it is not dropped in silence: whoever copies or backs up the
  // volume learns from the log that a file was left out.
  reportUnservableName(directoryPath, nameBytes) {
    const escaped = escapedName(nameBytes);
    const key = `${directoryPath}/${escaped}`;
    if (this.reportedNames.has(key)) return;
    this.reportedNames.add(key);
    log(`cannot serve name '${escaped}' in ${directoryPath}: not UTF-8`);
  }

  // With "open-record" offered, the answer also carries the opened file's record, from its
  // descriptor: whoever creates a file needs no getattr after.
  *open(request) {
    const flags = openFlags(request.flags, this.withExclusive);
    const mode = flags & O_CREAT ? this.creationMode(request) : undefined;
    const owner = flags & O_CREAT ? this.creationOwner(request) : undefined;
    const fd = yield* this.tree.openFile(request.path, flags, mode, owner);
    let record;
    if (this.withOpenRecord) {
      try {
        record = this.record(request.path, yield ['fstat', fd, exactTimes]);
      } catch (error) {
        yield ['close', fd];
        throw error;
      }
    }
    const handle = this.nextHandle++;
    this.handles.set(handle, { fd, uses: 0, released: false });
    const result = record === undefined ? { handle } : { handle, record };
    if (this.withSharedDescriptors && (flags & O_ACCMODE) !== O_WRONLY) result.descriptor = fd;
    return { result };
  }

  *read(request) {
    const operations = this;
    return yield* this.withHandle(request, function* (fd) {
      return yield* operations.readFrom(request, fd);
    });
  }

  *readFrom(request, fd) {
    const offset = readOffset(request);
    const asked = requireCount(request, 'length');
    if (offset === undefined) {
      return this.withBinaryData && request.binary === true
        ? { data: Buffer.alloc(0) }
        : { dataBase64: '' };
    }
    // A length of the reads vantufs sends is read as asked, where the count read tells where the
    // file ends: no status call per read. Only a larger one is first bounded by the file's size,
    // so that no more than the file holds is allocated, however large the length asked for.
    const length =
      asked <= readWithoutStatus
        ? asked
        : Math.min(asked, Math.max(0, (yield ['fstat', fd]).size - offset));
    let buffer;
    let count = 0;
    if (this.concurrent) {
      // Each read has a buffer of its own: others run meanwhile.
      buffer = this.readingAhead.take(request.handle, offset, length);
      if (buffer !== null) {
        count = length;
      } else {
        buffer = Buffer.allocUnsafe(length);
        count = yield* readAt(fd, buffer, length, offset);
      }
      this.readingAhead.plan(request.handle, offset, count, asked);
    } else {
      buffer = this.readingAhead.take(request.handle, offset, length, this.readBuffer);
      if (buffer !== null) {
        // The read-ahead buffer becomes the read buffer, and the other way round.
        this.readBuffer = buffer;
        count = length;
      } else {
        buffer = this.readBuffer;
        if (buffer.length < length) {
          buffer = Buffer.allocUnsafe(length);
          if (length <= keptReadBufferSize) this.readBuffer = buffer;
        }
        count = yield* readAt(fd, buffer, length, offset);
      }
      this.readingAhead.plan(request.handle, fd, offset, count, asked);
    }
    // With "binary-data" asked for, the bytes go out raw after the answer line.
    if (this.withBinaryData && request.binary === true) return { data: buffer.subarray(0, count) };
    return { dataBase64: buffer.toString('base64', 0, count) };
  }

  // Reads the piece planned ahead, while the other side takes in the answer just written.
  readAhead() {
    this.readingAhead.readPlanned();
  }

  // With requests served concurrently: reads the piece planned after the read just answered, if
  // any, on the thread pool. Its handle is held meanwhile, so that a release does not close it.
  async readAheadAfter(request) {
    if (request.op !== 'read') return;
    const started = this.readingAhead.startPiece(request.handle);
    if (started === null) return;
    const handle = this.handles.get(request.handle);
    if (handle === undefined) return;
    const buffer = Buffer.allocUnsafe(started.length);
    const operations = this;
    try {
      const count = await runAsync(
        this.withHandle({ op: 'read-ahead', handle: request.handle }, function* (fd) {
          return yield* readAt(fd, buffer, started.length, started.offset);
        }),
      );
      if (handle.released) return;
      operations.readingAhead.finishPiece(request.handle, started, buffer, count);
    } catch {
      // The read itself will say what is wrong.
    }
  }

  // `raw`: the bytes that followed the request line, for a request with "dataLength".
  *write(request, raw) {
    return yield* this.withHandle(request, function* (fd) {
      const offset = requireCount(request, 'offset');
      let bytes;
      if (raw !== undefined) {
        if (!this.withBinaryData) throw new HelperError('EINVAL', 'binary-data is not offered');
        bytes = raw;
      } else {
        bytes = decodeBase64(requireString(request, 'dataBase64'));
      }
      let done = 0;
      while (done < bytes.length) {
        done += yield ['write', fd, bytes, done, bytes.length - done, offset + done];
      }
      return {};
    });
  }

  *flush(request) {
    return yield* this.withHandle(request, function* (fd) {
      yield ['fsync', fd];
      return {};
    });
  }

  // The handle is gone at once; its descriptor is closed now, or when the last request still
  // using it is done.
  *release(request) {
    const number = request.handle;
    const handle = Number.isSafeInteger(number) ? this.handles.get(number) : undefined;
    if (handle === undefined) throw new HelperError('EBADF', 'unknown handle');
    this.handles.delete(number);
    if (this.concurrent) this.readingAhead.forget(number);
    handle.released = true;
    if (handle.uses === 0) yield ['close', handle.fd];
    return {};
  }

  // Sets the size of the regular file at the path in place, through the same confined open as
  // every other: a link the walk refuses is refused here too, and nothing is created.
  *truncate(request) {
    const size = requireCount(request, 'size');
    const fd = yield* this.tree.openFile(request.path, fs.constants.O_WRONLY);
    try {
      yield ['ftruncate', fd, size];
    } finally {
      yield ['close', fd];
    }
    return {};
  }

  // With "setattr" offered, the answer carries the new directory's record, from its descriptor:
  // whoever makes a directory needs no getattr after.
  *mkdir(request) {
    if (request.path === '/') throw new HelperError('EEXIST', 'the root of the tree');
    const mode = this.creationMode(request);
    const owner = this.creationOwner(request);
    const operations = this;
    const withRecord = this.extensions.includes('setattr');
    const record = yield* this.tree.withEntry(request.path, function* (entry) {
      yield ['mkdir', entry, mode ?? 0o777];
      if (mode === undefined && owner === undefined && !withRecord) return undefined;
      // Exactly the bits asked for, whatever this process's umask, and the owner: set through a
      // descriptor of the new directory itself, so that a link put in its place is never followed.
      const fd = yield [
        'open',
        entry,
        O_RDONLY | fs.constants.O_DIRECTORY | fs.constants.O_NOFOLLOW,
      ];
      try {
        const made = yield ['fstat', fd];
        // Each only where mkdir(2) did not give it already, as for a new file.
        let ownerChanged = false;
        if (owner !== undefined) {
          // A set-group-id directory's group passes to what is made in it (which then has the
          // bit too): that group stays, as on a local disk.
          const inherited = (made.mode & S_ISGID) !== 0;
          if (made.uid !== owner.uid || (!inherited && made.gid !== owner.gid)) {
            yield ['fchown', fd, owner.uid, inherited ? -1 : owner.gid];
            ownerChanged = true;
          }
        }
        // The set-group-id bit the new directory inherited stays with the bits asked for.
        const bits = mode === undefined ? undefined : mode | (made.mode & S_ISGID);
        if (bits !== undefined && (ownerChanged || (made.mode & 0o7777) !== bits)) {
          yield ['fchmod', fd, bits];
        }
        if (!withRecord) return undefined;
        return operations.record(request.path, yield ['fstat', fd, exactTimes]);
      } finally {
        yield ['close', fd];
      }
    });
    return record === undefined ? {} : { result: { record } };
  }

  // With "owner" offered and this helper running as root, the user and group a creation is made
  // for ({uid, gid}), when the request names both; undefined otherwise.
  creationOwner(request) {
    if (!this.withOwner) return undefined;
    const uid = optionalID(request, 'uid');
    const gid = optionalID(request, 'gid');
    if (!this.appliesOwnership || uid === undefined || gid === undefined) return undefined;
    return { uid, gid };
  }

  // With "mode" offered, the permission bits a creation asks for, if it asks; undefined for the
  // base protocol, which creates with 0666/0777 under this process's umask as always.
  creationMode(request) {
    if (!this.withMode || request.mode === undefined) return undefined;
    const mode = requireCount(request, 'mode');
    if (mode > 0o7777) throw new HelperError('EINVAL', 'mode is not a set of permission bits');
    return mode;
  }

  // Files and directories alike; a link is removed itself, never what it points to.
  // unlink(2) first, since files are the common case: Linux refuses it for a directory with
  // EISDIR, whatever the file system, and only then is the entry removed as a directory. This
  // spares every file's removal a status call.
  // With "xattr", the attributes of an item whose last name this removes go with it.
  *unlink(request) {
    const store = this.attributes?.needsRemovalStatus() ? this.attributes : undefined;
    yield* this.tree.withEntry(request.path, function* (entry) {
      const before = store && (yield ['lstat', entry, { throwIfNoEntry: false }]);
      try {
        yield ['unlink', entry];
      } catch (error) {
        if (error.code !== 'EISDIR') throw error;
        yield ['rmdir', entry];
      }
      if (isLastName(before)) store.forget(before);
    });
    return {};
  }

  // A new link holding `target` as it is: text for the other side's kernel to resolve, never looked
  // at here. symlink(2) keeps the last name as it is, so an entry already there (a dangling link
  // included) is EEXIST.
  *symlink(request) {
    const target = requireString(request, 'target');
    if (target.includes('\0')) throw new HelperError('EINVAL', 'target holds a NUL character');
    if (request.path === '/') throw new HelperError('EEXIST', 'the root of the tree');
    const owner = this.creationOwner(request);
    yield* this.tree.withEntry(request.path, function* (entry) {
      yield ['symlink', target, entry];
      if (owner === undefined) return;
      // The link itself, never what it names; the group of a set-group-id directory stays.
      const parent = yield ['stat', entry.slice(0, entry.lastIndexOf('/'))];
      const inherited = (parent.mode & S_ISGID) !== 0;
      yield ['lchown', entry, owner.uid, inherited ? -1 : owner.gid];
    });
    return { result: {} };
  }

  // A new name `path` for the file at `target`, as linkat(2) without AT_SYMLINK_FOLLOW does it:
  // both reached through their parent directories' descriptors, and a link at `target` given the
  // new name itself, never followed. The user the request names (with "owner") is who makes the
  // link, not a new owner: no item is made, and the file keeps its owner and group, as link(2)
  // leaves them. Giving it to the caller would hand anyone's file to whoever links it.
  *link(request) {
    const target = requireString(request, 'target');
    if (request.path === '/') throw new HelperError('EEXIST', 'the root of the tree');
    if (target === '/') throw new HelperError('EPERM', 'the root of the tree is a directory');
    const tree = this.tree;
    yield* tree.withEntry(target, function* (from) {
      yield* tree.withEntry(request.path, function* (to) {
        yield ['link', from, to];
      });
    });
    return {};
  }

  // The target of the link at the path, read without following it: EINVAL for anything else.
  *readlink(request) {
    if (request.path === '/') throw new HelperError('EINVAL', 'the root of the tree');
    const bytes = yield* this.tree.withEntry(request.path, function* (entry) {
      return yield ['readlink', entry, { encoding: 'buffer' }];
    });
    const target = nameText(bytes);
    // JSON text cannot carry it unchanged, and an altered target would lead elsewhere.
    if (target === undefined) throw new HelperError('EILSEQ', 'link target is not UTF-8');
    return { result: { target } };
  }

  // With "xattr", the attributes of an item replaced by the rename go with its last name.
  *rename(request) {
    const tree = this.tree;
    const store = this.attributes?.needsRemovalStatus() ? this.attributes : undefined;
    yield* tree.withEntry(request.oldPath, function* (from) {
      yield* tree.withEntry(request.newPath, function* (to) {
        let replaced;
        if (store) {
          const moved = yield ['lstat', from, { throwIfNoEntry: false }];
          replaced = yield ['lstat', to, { throwIfNoEntry: false }];
          // Two names of one file: rename(2) then changes nothing.
          if (moved && replaced && moved.ino === replaced.ino && moved.dev === replaced.dev) {
            replaced = undefined;
          }
        }
        yield ['rename', from, to];
        if (isLastName(replaced)) store.forget(replaced);
      });
    });
    return {};
  }

  // Extended attributes ("xattr"), kept in the AttributeStore for the item the path names (a
  // link itself, not what it names, while links are not followed). "user." attributes exist only
  // on files and directories, as on Linux.
  *getxattr(request) {
    const store = this.attributes;
    const name = store.checkName(request.name);
    const value = yield* this.tree.withItem(request.path, function* (item, stats) {
      return holdsUserAttributes(name, stats) ? store.read(stats).get(name) : undefined;
    });
    if (value === undefined) throw new HelperError('ENODATA', 'no such attribute');
    return { result: { valueBase64: value } };
  }

  *listxattr(request) {
    const store = this.attributes;
    const names = yield* this.tree.withItem(request.path, function* (item, stats) {
      return [...store.read(stats).keys()];
    });
    return { result: { names } };
  }

  *setxattr(request) {
    const store = this.attributes;
    const name = store.checkName(request.name);
    const value = decodeBase64(requireString(request, 'valueBase64'), 'valueBase64');
    if (value.length > mostValueBytes) throw new HelperError('E2BIG', 'value over 64 KiB');
    const flags = request.flags ?? [];
    if (!Array.isArray(flags) || flags.some((word) => word !== 'create' && word !== 'replace')) {
      throw new HelperError('EINVAL', 'flags may hold only "create" or "replace"');
    }
    const create = flags.includes('create');
    const replace = flags.includes('replace');
    if (create && replace) throw new HelperError('EINVAL', 'both "create" and "replace"');
    yield* this.tree.withItem(request.path, function* (item, stats) {
      if (!holdsUserAttributes(name, stats)) {
        throw new HelperError('EPERM', '"user." attributes only on files and directories');
      }
      const values = store.read(stats);
      if (create && values.has(name)) throw new HelperError('EEXIST', 'attribute exists');
      if (replace && !values.has(name)) throw new HelperError('ENODATA', 'no such attribute');
      values.set(name, value.toString('base64'));
      store.write(stats, values);
    });
    return { result: {} };
  }

  *removexattr(request) {
    const store = this.attributes;
    const name = store.checkName(request.name);
    yield* this.tree.withItem(request.path, function* (item, stats) {
      const values = store.read(stats);
      if (!values.delete(name)) throw new HelperError('ENODATA', 'no such attribute');
      store.write(stats, values);
    });
    return { result: {} };
  }

  *chmod(request) {
    const mode = requireCount(request, 'mode');
    yield* this.tree.withItem(request.path, function* (item) {
      yield ['chmod', item, mode & 0o7777];
    });
    return {};
  }

  // The owner, the group or both, of the item itself: a link is changed, never what it names
  // (where links are followed, the item a link shows as). EPERM from the system when this
  // process may not give the item away.
  *chown(request) {
    const uid = optionalID(request, 'uid');
    const gid = optionalID(request, 'gid');
    if (uid === undefined && gid === undefined) {
      throw new HelperError('EINVAL', 'chown names neither uid nor gid');
    }
    yield* this.tree.withItem(request.path, function* (item) {
      // The item's O_PATH reference: chown through it acts on that inode, a link included.
      yield ['chown', item, uid ?? -1, gid ?? -1];
    });
    return {};
  }

  // A time of a request, as BigInt nanoseconds: nine fractional digits with "nanoseconds"
  // offered, three without.
  requestTime(request, key) {
    if (this.withNanoseconds) {
      const nanoseconds = parseNanosecondDate(request[key]);
      if (nanoseconds === undefined) {
        throw new HelperError('EINVAL', `${key} is not a date in the shared form`);
      }
      return nanoseconds;
    }
    const milliseconds = parseSharedDate(request[key]);
    if (Number.isNaN(milliseconds)) {
      throw new HelperError('EINVAL', `${key} is not a date in the shared form`);
    }
    return BigInt(milliseconds) * 1000000n;
  }

  // Sets the modification time and keeps the access time as it was (to the microsecond). With
  // "nanoseconds" offered the time may carry up to nine fractional digits and is set exactly.
  // With "times" offered, "atime" and "mtime" are each optional (one at least): what is left out
  // stays as it was (to the microsecond).
  *utimes(request) {
    const times = this.requestTimes(request);
    yield* this.tree.withItem(request.path, function* (item, stats) {
      yield* times(item, stats);
    });
    return {};
  }

  // The times a utimes or setattr request asks for, read and checked before anything changes, as
  // a generator function (item, stats) that sets them on the item.
  requestTimes(request) {
    if (this.withTimes && request.atime !== undefined) {
      const atime = this.requestTime(request, 'atime');
      const mtime = request.mtime === undefined ? undefined : this.requestTime(request, 'mtime');
      const exact = this.withNanoseconds
        ? mtime === undefined
          ? ['atime']
          : ['atime', 'mtime']
        : [];
      return function* (item) {
        // The modification time left out stays, to the microsecond.
        const kept =
          mtime === undefined ? (yield ['stat', item, { bigint: true }]).mtimeNs : undefined;
        yield* setExactTimes(item, atime, mtime ?? kept, exact);
      };
    }
    if (this.withNanoseconds) {
      const nanoseconds = parseNanosecondDate(request.mtime);
      if (nanoseconds === undefined) {
        throw new HelperError('EINVAL', 'mtime is not a date in the shared form');
      }
      return function* (item) {
        // The access time stays, cut to the microsecond: from a double of milliseconds it would be
        // rounded, sometimes into the next microsecond.
        const { atimeNs } = yield ['stat', item, { bigint: true }];
        yield* setExactTimes(item, atimeNs, nanoseconds, ['mtime']);
      };
    }
    const mtime = parseSharedDate(request.mtime);
    if (Number.isNaN(mtime)) {
      throw new HelperError('EINVAL', 'mtime is not a date in the shared form');
    }
    return function* (item, stats) {
      yield ['utimes', item, libuvSeconds(stats.atimeMs), libuvSeconds(mtime)];
    };
  }

  // Every change at once ("setattr"): the size (in place, as truncate), the owner, the mode, then
  // the times, so that neither the size's new modification time nor the owner's cleared
  // set-user-id bits undo what was asked. Every member is checked before anything changes; the
  // answer is the item's record after the change. A failing step leaves the earlier ones done.
  *setattr(request) {
    const size = request.size === undefined ? undefined : requireCount(request, 'size');
    const mode = request.mode === undefined ? undefined : requireCount(request, 'mode');
    if (mode !== undefined && mode > 0o7777) {
      throw new HelperError('EINVAL', 'mode is not a set of permission bits');
    }
    const uid = this.withOwner ? optionalID(request, 'uid') : undefined;
    const gid = this.withOwner ? optionalID(request, 'gid') : undefined;
    const timed = request.mtime !== undefined || (this.withTimes && request.atime !== undefined);
    const times = timed ? this.requestTimes(request) : undefined;
    if (
      size === undefined &&
      mode === undefined &&
      uid === undefined &&
      gid === undefined &&
      !timed
    ) {
      throw new HelperError('EINVAL', 'setattr names no change');
    }
    if (size !== undefined) {
      const fd = yield* this.tree.openFile(request.path, fs.constants.O_WRONLY);
      try {
        yield ['ftruncate', fd, size];
      } finally {
        yield ['close', fd];
      }
    }
    const after = yield* this.tree.withItem(request.path, function* (item, stats) {
      if (uid !== undefined || gid !== undefined) yield ['chown', item, uid ?? -1, gid ?? -1];
      if (mode !== undefined) yield ['chmod', item, mode];
      if (times !== undefined) yield* times(item, stats);
      return yield ['stat', item, exactTimes];
    });
    return { result: this.record(request.path, after) };
  }
}

// A Map, so that a request cannot reach other methods or Object.prototype by naming them as op.
// Each entry can be called as a plain function that serves a request with synchronous calls (as
// a wrapping helper may call it); the generator it runs is kept on it.
DirectoryOperations.table = new Map(
  [
    'ping',
    'statfs',
    'readdir',
    'getattr',
    'open',
    'read',
    'write',
    'flush',
    'release',
    'mkdir',
    'unlink',
    'rename',
    'chmod',
    'utimes',
    'chown',
    'truncate',
    'symlink',
    'readlink',
    'link',
    'getxattr',
    'setxattr',
    'listxattr',
    'removexattr',
    'setattr',
  ].map((op) => {
    const generator = DirectoryOperations.prototype[op];
    const operation = {
      [op](request, bytes) {
        return runSync(generator.call(this, request, bytes));
      },
    }[op];
    operation[steps] = generator;
    return [op, operation];
  }),
);

// Operations that exist only while their extension is offered, and that extension.
DirectoryOperations.extensionOps = new Map([
  ['truncate', 'truncate'],
  ['symlink', 'symlink'],
  ['readlink', 'symlink'],
  ['link', 'link'],
  ['chown', 'owner'],
  ['getxattr', 'xattr'],
  ['setxattr', 'xattr'],
  ['listxattr', 'xattr'],
  ['removexattr', 'xattr'],
  ['setattr', 'setattr'],
]);

module.exports = { DirectoryOperations };
