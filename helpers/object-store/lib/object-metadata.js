'use strict';
// What an object says about the item it holds, beyond its bytes: user metadata for the
// modification time set by utimes ("mtime", nine fractional digits), the permission bits ("mode",
// octal) and a symbolic link ("type": "symlink", its target the object's body and, when short,
// "target" too); status records made from that; and the cache of metadata that lets a listing,
// which carries no metadata, answer without asking for each entry again.
const { nanosecondDate, parseNanosecondDate } = require('../../lib/status-record');
const { baseName } = require('./object-keys');

// Targets up to this many bytes once encoded are kept in the metadata too, so that readlink needs
// no read of the body (S3 keeps at most 2 KiB of user metadata).
const longestKeptTarget = 1024;

const defaultFileMode = 0o644;
const defaultDirectoryMode = 0o755;

// The user metadata to store for an item. `mtime` in nanoseconds (a BigInt), `mode` the bits or
// undefined, `target` the text of a link.
function metadataOf({ mtime, mode, target }) {
  const metadata = {};
  if (mtime !== undefined) metadata.mtime = nanosecondDate(mtime);
  if (mode !== undefined) metadata.mode = mode.toString(8);
  if (target !== undefined) {
    metadata.type = 'symlink';
    const encoded = encodeURIComponent(target);
    if (encoded.length <= longestKeptTarget) metadata.target = encoded;
  }
  return metadata;
}

// The facts user metadata gives: {mtime (BigInt ns) | undefined, mode | undefined, isLink,
// target | undefined}. Values that cannot be read (set by another program) count as absent.
function factsOf(metadata = {}) {
  const mtime = parseNanosecondDate(metadata.mtime);
  const mode = /^[0-7]{1,4}$/.test(metadata.mode ?? '') ? parseInt(metadata.mode, 8) : undefined;
  let target;
  if (typeof metadata.target === 'string') {
    try {
      target = decodeURIComponent(metadata.target);
    } catch {
      target = undefined;
    }
  }
  return { mtime, mode, isLink: metadata.type === 'symlink', target };
}

// The status record of an item. `item`: {kind: "file" | "directory", size, lastModified (ms, or
// undefined for a directory without a marker), metadata}.
function recordOf(helperPath, item, { withMode, withLinks }) {
  const facts = factsOf(item.metadata);
  const isDirectory = item.kind === 'directory';
  const nanoseconds = facts.mtime ?? BigInt(item.lastModified ?? 0) * 1000000n;
  const record = {
    path: helperPath,
    name: baseName(helperPath),
    isDirectory,
    size: isDirectory ? 4096 : item.size,
    modifiedAt: nanosecondDate(nanoseconds),
  };
  if (withMode) record.mode = facts.mode ?? (isDirectory ? defaultDirectoryMode : defaultFileMode);
  if (withLinks && !isDirectory && facts.isLink) {
    record.type = 'symlink';
    if (withMode) record.mode = 0o777;
  }
  return record;
}

function wholeSeconds(milliseconds) {
  return Math.floor(milliseconds / 1000);
}

// Metadata of objects seen or written, by key, so that a listing can give each entry's time and
// mode without a HEAD when the object is the one seen before: same ETag, size and LastModified.
// An object this helper wrote itself is known before its LastModified is (a PUT's answer does not
// carry it): a listing within a second of the write takes it for the same object.
// Used from the one thread of the helper; bounded, the oldest entries dropped first.
class MetadataCache {
  constructor(limit = 200000) {
    this.limit = limit;
    this.entries = new Map();
  }

  // After a HEAD, a copy (whose answer has LastModified) or a listing that had to ask.
  remember(key, { etag, size, lastModified, metadata }) {
    this.set(key, { etag, size, lastModified, writtenBefore: undefined, metadata });
  }

  // After a PUT this helper made, answered at `answeredAt` (ms).
  rememberWritten(key, { etag, size, metadata }, answeredAt = Date.now()) {
    this.set(key, { etag, size, lastModified: undefined, writtenBefore: answeredAt, metadata });
  }

  set(key, entry) {
    entry.knownAt = Date.now();
    this.entries.delete(key);
    this.entries.set(key, entry);
    if (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value);
  }

  // The metadata of the object a listing shows, or undefined when it is not the one known.
  metadataOfListed(key, { etag, size, lastModified }) {
    const entry = this.entries.get(key);
    if (entry === undefined || entry.etag !== etag || entry.size !== size) return undefined;
    if (entry.lastModified === undefined) {
      if (!(lastModified <= entry.writtenBefore + 1000)) return undefined;
      entry.lastModified = lastModified;
    } else if (wholeSeconds(entry.lastModified) !== wholeSeconds(lastModified)) {
      // A HEAD tells LastModified to the second, a listing to the millisecond.
      return undefined;
    }
    // The listing has just shown the object unchanged.
    entry.knownAt = Date.now();
    return entry.metadata;
  }

  // What is known of the object at key, whatever its version ({etag, size, lastModified,
  // writtenBefore, metadata}), or undefined: for a marker, which the parent's listing shows only
  // as a prefix, and for an object this helper wrote.
  entryOf(key) {
    return this.entries.get(key);
  }

  // The entry of an object that exists, when it was learnt within the last `milliseconds`.
  freshEntryOf(key, milliseconds) {
    const entry = this.entries.get(key);
    if (entry === undefined || entry.etag === undefined) return undefined;
    return Date.now() - entry.knownAt < milliseconds ? entry : undefined;
  }

  forget(key) {
    this.entries.delete(key);
  }
}

module.exports = {
  metadataOf,
  factsOf,
  recordOf,
  MetadataCache,
  defaultFileMode,
  defaultDirectoryMode,
};
