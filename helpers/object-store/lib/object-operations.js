'use strict';
// The protocol's operations on a bucket. Each takes the decoded request (and the raw bytes it
// carried, with "binary-data") and gives a promise of {result}, {dataBase64} or {data}; failures
// are thrown as HelperErrors (store failures turned into POSIX codes by storeFailure). Requests
// run concurrently on the helper's one thread: each is atomic by itself as far as the store
// allows (see the object-store section of the protocol page for what it does not).
const { HelperError } = require('../../lib/helper-error');
const { parseNanosecondDate } = require('../../lib/status-record');
const { ObjectKeys, parentPath, isServableName } = require('./object-keys');
const { metadataOf, factsOf, recordOf, MetadataCache } = require('./object-metadata');
const { RangedReader } = require('./ranged-reader');
const { MarkerWrites } = require('./marker-writes');
const { RecentListings } = require('./recent-listings');
const { SpoolFile, nowNanoseconds } = require('./spool-file');
const { storeFailure, isPreconditionFailed } = require('./store-client');

const extensions = [
  'truncate',
  'space',
  'mode',
  'symlink',
  'exclusive',
  'open-record',
  'nanoseconds',
  'binary-data',
  'concurrent',
  'flush-at-close',
];
const concurrency = 64;

// Store requests one listing or directory rename keeps in flight for its entries.
const entryLanes = 64;

// The most keys a directory rename moves; a larger tree is refused with EXDEV, after which mv
// copies it and removes the original itself.
const defaultRenameLimit = 10000;

const empty = Buffer.alloc(0);

// How long a getattr that found nothing stands for the store's answer to a create (ms). A file
// another client makes at the name meanwhile is caught at the new file's upload (If-None-Match).
const recentMiss = 1000;

// How long what this helper learnt of the store (a listing, an object's status) answers a lookup
// without asking again (ms): about the kernel's own entry and attribute timeouts.
const defaultFreshness = 1000;

// How long a file changed with no handle open waits for an open before it is uploaded (ms).
const idleUploadDelay = 1000;

// The most entries a directory may have to be listed again when its listing is out of date.
const namesListedAgain = 5000;

async function inParallel(items, lanes, work) {
  const results = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await work(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(lanes, items.length) }, lane));
  return results;
}

function requireString(request, key) {
  if (typeof request[key] !== 'string') throw new HelperError('EINVAL', `${key} is not a string`);
  return request[key];
}

function requireCount(request, key) {
  const value = request[key];
  if (!Number.isSafeInteger(value) || value < 0) {
    if (Number.isInteger(value) && value > 0) {
      throw new HelperError('EFBIG', `${key} is past the largest file size`);
    }
    throw new HelperError('EINVAL', `${key} is not a non-negative integer`);
  }
  return value;
}

function optionalMode(request) {
  const mode = request.mode;
  if (mode === undefined) return undefined;
  if (!Number.isInteger(mode) || mode < 0 || mode > 0o7777) {
    throw new HelperError('EINVAL', 'mode is not a set of permission bits');
  }
  return mode;
}

const knownFlags = new Set(['read', 'write', 'create', 'truncate', 'exclusive']);

function openFlags(words) {
  if (!Array.isArray(words)) throw new HelperError('EINVAL', 'flags is not a list');
  for (const word of words) {
    if (!knownFlags.has(word)) {
      throw new HelperError('EINVAL', `unknown open flag ${JSON.stringify(word)}`);
    }
  }
  const flags = {
    read: words.includes('read'),
    write: words.includes('write'),
    create: words.includes('create'),
    truncate: words.includes('truncate'),
    exclusive: words.includes('exclusive'),
  };
  if (!flags.read && !flags.write)
    throw new HelperError('EINVAL', 'open flags name neither read nor write');
  if (flags.truncate && !flags.write) throw new HelperError('EINVAL', 'truncate needs write');
  if (flags.exclusive && !flags.create) throw new HelperError('EINVAL', 'exclusive needs create');
  return flags;
}

// Base64 decoded, refusing text that Buffer.from would quietly skip over.
function decodeBase64(text) {
  if (typeof text !== 'string') throw new HelperError('EINVAL', 'dataBase64 is not a string');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = Buffer.from(text, 'base64');
  if (text.length % 4 !== 0 || bytes.length !== (text.length / 4) * 3 - padding) {
    throw new HelperError('EINVAL', 'dataBase64 is not valid base64');
  }
  return bytes;
}

function noSuchItem() {
  return new HelperError('ENOENT', 'no such file or directory');
}

class ObjectOperations {
  // `objects`: a BucketObjects; `prefix`: the key prefix served; `spoolDirectory`: where open
  // files are spooled; `spaceBytes`: the size statfs shows; `log`: the helper's logger.
  constructor(
    objects,
    {
      prefix,
      spoolDirectory,
      spaceBytes,
      log,
      renameLimit = defaultRenameLimit,
      freshness = defaultFreshness,
    },
  ) {
    this.objects = objects;
    this.keys = new ObjectKeys(prefix);
    this.spoolDirectory = spoolDirectory;
    this.spaceBytes = spaceBytes;
    this.log = log;
    this.renameLimit = renameLimit;
    this.startedAt = Date.now();
    this.cache = new MetadataCache();
    this.freshness = freshness;
    this.listings = new RecentListings(freshness);
    this.namesListings = new Map(); // directory key -> promise of its names listed again
    this.spools = new Map(); // key -> SpoolFile of an object open for writing
    this.handles = new Map(); // handle -> {key, spool, writing, reader}
    this.nextHandle = 1;
    // Directory keys whose marker this helper saw or made: removing their last entry needs no
    // check that the directory stays.
    this.markers = new Set();
    this.reportedKeys = new Set();
    // Keys a getattr just found nothing at, with the time: the kernel looks a name up before it
    // creates it, so an exclusive create right after needs no request of its own.
    this.misses = new Map();
    this.markerWrites = new MarkerWrites(
      objects,
      this.cache,
      (helperPath, metadata) => this.rewriteDirectory(helperPath, metadata),
      log,
    );
  }

  // A key's directory key and name: "pre/a/b" -> "pre/a/", "b".
  placeOf(key) {
    const directoryKey = key.slice(0, key.lastIndexOf('/') + 1);
    return [directoryKey, key.slice(directoryKey.length)];
  }

  noteAdded(key) {
    this.listings.added(...this.placeOf(key));
  }

  noteRemoved(key) {
    this.listings.removed(...this.placeOf(key));
  }

  noteMiss(key) {
    if (this.misses.size >= 10000) this.misses.clear();
    this.misses.set(key, Date.now());
  }

  // Whether nothing had the key a moment ago (and this helper made nothing there since).
  missingJustNow(key) {
    const at = this.misses.get(key);
    return at !== undefined && Date.now() - at < recentMiss;
  }

  static describe(request) {
    const op = String(request.op);
    if (request.path !== undefined) return `${op} ${JSON.stringify(request.path)}`;
    if (request.oldPath !== undefined || request.newPath !== undefined) {
      return `${op} ${JSON.stringify(request.oldPath)} to ${JSON.stringify(request.newPath)}`;
    }
    if (request.handle !== undefined) return `${op} handle ${JSON.stringify(request.handle)}`;
    return op;
  }

  async perform(request, bytes) {
    const operation = ObjectOperations.table.get(request.op);
    if (operation === undefined) throw new HelperError('ENOSYS', 'operation not supported');
    return operation.call(this, request, bytes);
  }

  // A directory without a marker object (one another client made by its keys alone, and the
  // root) has no time of its own in the store: it shows the time this helper started.
  recordOf(helperPath, item) {
    const dated =
      item.kind === 'directory' && item.lastModified === undefined
        ? { ...item, lastModified: this.startedAt }
        : item;
    return recordOf(helperPath, dated, { withMode: true, withLinks: true });
  }

  // What is at a path: {kind: "file", head} for an object, {kind: "directory", marker} for a
  // common prefix (marker: its listed marker object, if any), {kind: "none"}.
  async probe(helperPath) {
    if (helperPath === '/') return { kind: 'directory', marker: undefined, root: true };
    const key = this.keys.keyOf(helperPath);
    const spool = this.spools.get(key);
    if (spool?.pending) return { kind: 'file', key, head: this.spoolHead(spool), pending: true };
    const [directoryKey, name] = this.placeOf(key);
    // A directory this helper knows to have a marker is asked after at once: the parent's listing
    // would only tell what the HEAD and the listing below tell anyway.
    if (this.listings.expired(directoryKey) && !this.markers.has(`${key}/`)) {
      await this.listNames(directoryKey);
    }
    if (this.listings.lacks(directoryKey, name)) return { kind: 'none', key };
    let head;
    let page;
    try {
      [head, page] = await Promise.all([
        this.objects.head(key),
        this.objects.listPage(`${key}/`, { delimiter: '', maxKeys: 1 }),
      ]);
    } catch (error) {
      throw storeFailure(error, 'looking the path up');
    }
    if (head !== undefined) {
      this.cache.remember(key, head);
      return { kind: 'file', key, head };
    }
    if (page.objects.length > 0) {
      const first = page.objects[0];
      const marker = first.key === `${key}/` ? first : undefined;
      if (marker !== undefined) this.markers.add(marker.key);
      return { kind: 'directory', key, marker };
    }
    return { kind: 'none', key };
  }

  // Lists a directory's names again for RecentListings, one listing at a time for each directory
  // (the probes that wait for it share it); a directory too large to list at every lookup's pace
  // is left to the probes.
  listNames(directoryKey) {
    let listing = this.namesListings.get(directoryKey);
    if (listing === undefined) {
      listing = this.fetchNames(directoryKey).finally(() =>
        this.namesListings.delete(directoryKey),
      );
      this.namesListings.set(directoryKey, listing);
    }
    return listing;
  }

  async fetchNames(directoryKey) {
    const at = Date.now();
    const names = [];
    let token;
    try {
      do {
        const page = await this.objects.listPage(directoryKey, { token });
        for (const object of page.objects) names.push(object.key.slice(directoryKey.length));
        for (const prefix of page.prefixes) names.push(prefix.slice(directoryKey.length, -1));
        token = page.next;
        if (names.length > namesListedAgain) {
          this.listings.forgetBelow(directoryKey);
          return;
        }
      } while (token !== undefined);
    } catch {
      // The probe asks for itself.
      return;
    }
    // Names this helper made meanwhile, and new files not yet in the store.
    for (const [key, spool] of this.spools) {
      if (spool.pending && this.placeOf(key)[0] === directoryKey) names.push(this.placeOf(key)[1]);
    }
    this.listings.seed(directoryKey, names, at);
  }

  // The record of a directory whose marker is `marker` (listed, or undefined).
  async directoryRecord(helperPath, marker) {
    if (marker === undefined) return this.recordOf(helperPath, { kind: 'directory' });
    let metadata = this.cache.metadataOfListed(marker.key, marker);
    if (metadata === undefined) {
      const head = await this.objects.head(marker.key).catch((error) => {
        throw storeFailure(error, 'reading a directory marker');
      });
      metadata = head?.metadata ?? {};
      if (head !== undefined) this.cache.remember(marker.key, head);
    }
    return this.recordOf(helperPath, {
      kind: 'directory',
      lastModified: marker.lastModified,
      metadata,
    });
  }

  // Why nothing is at a path: ENOTDIR when a file stands where one of its directories should be
  // (only the parent is asked: a missing name is the common case, and deeper files are rare).
  async missing(helperPath) {
    const parent = parentPath(helperPath);
    if (parent !== '/') {
      const parentKey = this.keys.keyOf(parent);
      const known = this.markers.has(`${parentKey}/`) || this.listings.fresh(`${parentKey}/`);
      if (!known) {
        const head = await this.objects.head(parentKey).catch(() => undefined);
        if (head !== undefined) return new HelperError('ENOTDIR', 'not a directory');
      }
    }
    return noSuchItem();
  }

  // Refuses to make an item where its directory is missing (ENOENT) or is a file (ENOTDIR): a key
  // there would make a directory appear. A marker seen before answers without a request.
  async requireParent(helperPath) {
    const parent = parentPath(helperPath);
    if (parent === '/' || this.markers.has(this.keys.directoryKeyOf(parent))) return;
    const found = await this.probe(parent);
    if (found.kind === 'file') throw new HelperError('ENOTDIR', 'not a directory');
    if (found.kind === 'none') throw await this.missing(parent);
  }

  async ping() {
    return { result: { name: 'object-store-helper', extensions, concurrency } };
  }

  // A configured figure: the store has no size to tell, and statfs follows every fsync.
  async statfs() {
    const blocks = Math.floor(this.spaceBytes / 4096) * 4096;
    return {
      result: {
        files: 0,
        directories: 0,
        bytes: 0,
        blockSize: 4096,
        totalBytes: blocks,
        freeBytes: blocks,
        availableBytes: blocks,
        totalFiles: 1e12,
        freeFiles: 1e12,
      },
    };
  }

  async getattr(request) {
    const helperPath = requireString(request, 'path');
    const spool = this.spools.get(this.keys.keyOf(helperPath));
    if (spool !== undefined && spool.dirty) return { result: this.spoolRecord(helperPath, spool) };
    if (helperPath !== '/') {
      const key = this.keys.keyOf(helperPath);
      const file = this.cache.freshEntryOf(key, this.freshness);
      if (file !== undefined)
        return { result: this.recordOf(helperPath, { kind: 'file', ...file }) };
      const marker = this.cache.freshEntryOf(`${key}/`, this.freshness);
      if (marker !== undefined) {
        return { result: this.recordOf(helperPath, { kind: 'directory', ...marker }) };
      }
    }
    const found = await this.probe(helperPath);
    if (found.kind === 'file')
      return { result: this.recordOf(helperPath, { kind: 'file', ...found.head }) };
    if (found.kind === 'directory') {
      return { result: await this.directoryRecord(helperPath, found.marker) };
    }
    this.noteMiss(found.key);
    throw await this.missing(helperPath);
  }

  // An open file with changes not yet uploaded, as the mount sees it.
  spoolRecord(helperPath, spool) {
    return this.recordOf(helperPath, { kind: 'file', ...this.spoolHead(spool) });
  }

  spoolHead(spool) {
    return {
      etag: undefined,
      size: spool.size,
      metadata: metadataOf({ mtime: spool.mtime ?? nowNanoseconds(), mode: spool.mode }),
    };
  }

  async readdir(request) {
    const helperPath = requireString(request, 'path');
    const directoryKey = this.keys.directoryKeyOf(helperPath);
    const listedAt = Date.now();
    const files = [];
    const directories = [];
    let sawMarker = false;
    let token;
    try {
      do {
        const page = await this.objects.listPage(directoryKey, { token });
        for (const object of page.objects) {
          if (object.key === directoryKey) sawMarker = true;
          else files.push(object);
        }
        directories.push(...page.prefixes);
        token = page.next;
      } while (token !== undefined);
    } catch (error) {
      throw storeFailure(error, 'listing');
    }
    const hasPending = [...this.spools.values()].some(
      (spool) => spool.pending && spool.key.startsWith(directoryKey),
    );
    if (
      helperPath !== '/' &&
      !sawMarker &&
      !hasPending &&
      files.length === 0 &&
      directories.length === 0
    ) {
      const head = await this.objects.head(this.keys.keyOf(helperPath)).catch(() => undefined);
      if (head !== undefined) throw new HelperError('ENOTDIR', 'not a directory');
      throw await this.missing(helperPath);
    }
    if (sawMarker) this.markers.add(directoryKey);
    const base = helperPath === '/' ? '/' : `${helperPath}/`;
    const fileNames = new Set();
    const entries = [];
    for (const object of files) {
      const name = object.key.slice(directoryKey.length);
      if (!this.servable(name, object.key)) continue;
      fileNames.add(name);
      entries.push({ path: base + name, object });
    }
    for (const prefix of directories) {
      const name = prefix.slice(directoryKey.length, -1);
      if (!this.servable(name, prefix) || fileNames.has(name)) continue;
      entries.push({ path: base + name, prefix });
    }
    // New files still open here are not in the store yet.
    for (const [key, spool] of this.spools) {
      const name = key.slice(directoryKey.length);
      if (
        spool.pending &&
        key.startsWith(directoryKey) &&
        !name.includes('/') &&
        !fileNames.has(name)
      ) {
        entries.push({ path: base + name, spool });
      }
    }
    const records = await inParallel(entries, entryLanes, (entry) => this.listedRecord(entry));
    this.listings.seed(
      directoryKey,
      records.map((record) => record.name),
      listedAt,
    );
    return { result: records };
  }

  servable(name, key) {
    if (isServableName(name)) return true;
    if (!this.reportedKeys.has(key)) {
      this.reportedKeys.add(key);
      this.log(`cannot serve key ${JSON.stringify(key)}: it has an empty, "." or ".." part`);
    }
    return false;
  }

  // A listed entry's record, its metadata from the cache when it is the object seen before, else
  // from a HEAD (a listing carries size and LastModified, but no metadata).
  async listedRecord({ path: helperPath, object, prefix, spool: pending }) {
    if (pending !== undefined) return this.spoolRecord(helperPath, pending);
    try {
      if (prefix !== undefined) {
        const markerKey = prefix;
        const known = this.cache.entryOf(markerKey);
        if (known !== undefined) return this.recordOf(helperPath, { kind: 'directory', ...known });
        const head = await this.objects.head(markerKey);
        if (head === undefined) {
          this.cache.remember(markerKey, { metadata: {} });
          return this.recordOf(helperPath, { kind: 'directory' });
        }
        this.markers.add(markerKey);
        this.cache.remember(markerKey, head);
        return this.recordOf(helperPath, { kind: 'directory', ...head });
      }
      const spool = this.spools.get(object.key);
      if (spool !== undefined && spool.dirty) return this.spoolRecord(helperPath, spool);
      let metadata = this.cache.metadataOfListed(object.key, object);
      if (metadata === undefined) {
        const head = await this.objects.head(object.key);
        if (head !== undefined) {
          this.cache.remember(object.key, head);
          return this.recordOf(helperPath, { kind: 'file', ...head });
        }
        metadata = {};
      }
      return this.recordOf(helperPath, { kind: 'file', ...object, metadata });
    } catch (error) {
      throw storeFailure(error, 'reading the metadata of a listed entry');
    }
  }

  async open(request) {
    const helperPath = requireString(request, 'path');
    const flags = openFlags(request.flags);
    const mode = flags.create ? optionalMode(request) : undefined;
    const key = this.keys.keyOf(helperPath);
    if (helperPath === '/') throw new HelperError('EISDIR', 'is a directory');
    let handle;
    if (flags.write) handle = await this.openForWriting(helperPath, key, flags, mode);
    else handle = await this.openForReading(helperPath, key);
    const number = this.nextHandle++;
    this.handles.set(number, handle);
    return { result: { handle: number, record: handle.record } };
  }

  async openForWriting(helperPath, key, flags, mode) {
    let spool = this.spools.get(key);
    if (flags.exclusive) {
      if (spool !== undefined) throw new HelperError('EEXIST', 'file exists');
      if (this.missingJustNow(key) || (await this.listedAsMissing(key))) {
        await this.requireParent(helperPath);
        spool = this.spools.get(key) ?? this.pendingFile(key, mode, true);
      } else {
        spool = await this.createExclusively(helperPath, key, mode);
      }
    } else if (spool !== undefined) {
      clearTimeout(spool.idleTimer);
      // Counted at once, so that a release under way does not discard it while this waits.
      spool.handles++;
      try {
        if (flags.truncate) await spool.truncate(this.objects, 0);
      } catch (error) {
        spool.handles--;
        throw error;
      }
      return { key, spool, writing: true, record: this.spoolRecord(helperPath, spool) };
    } else {
      const [found] = await Promise.all([
        this.probe(helperPath),
        flags.create ? this.requireParent(helperPath) : undefined,
      ]);
      if (found.kind === 'directory') throw new HelperError('EISDIR', 'is a directory');
      if (found.kind === 'file') {
        const facts = factsOf(found.head.metadata);
        spool = new SpoolFile(this.spoolDirectory, key, {
          existing: found.head,
          empty: flags.truncate,
          mode: facts.mode,
        });
        if (!flags.truncate) spool.mtime = facts.mtime;
      } else if (!flags.create) {
        throw await this.missing(helperPath);
      } else {
        spool = this.pendingFile(key, mode, false);
      }
      // Another open of the same path may have made one meanwhile: all handles share one spool.
      spool = this.spools.get(key) ?? spool;
    }
    this.spools.set(key, spool);
    spool.handles++;
    return { key, spool, writing: true, record: this.spoolRecord(helperPath, spool) };
  }

  // A new file kept in this helper until its first upload (at its first flush or close), which
  // makes the object: other clients see it once it is closed. `mustBeNew`: that upload fails with
  // EEXIST where another client made an object of the name meanwhile.
  pendingFile(key, mode, mustBeNew) {
    this.misses.delete(key);
    this.noteAdded(key);
    const spool = new SpoolFile(this.spoolDirectory, key, {
      empty: true,
      mode,
      created: true,
      mustBeNew,
    });
    spool.mtime = nowNanoseconds();
    return spool;
  }

  // Whether the directory's recent listing (asked for again once out of date: a directory being
  // filled is listed once a second, not probed at every new name) has neither a file nor a
  // directory of the key's name. A file another client makes there meanwhile is caught at the new
  // file's upload (If-None-Match), as after a getattr that found nothing.
  async listedAsMissing(key) {
    const [directoryKey, name] = this.placeOf(key);
    // A directory this helper knows to have a marker is asked after at once: the parent's listing
    // would only tell what the HEAD and the listing below tell anyway.
    if (this.listings.expired(directoryKey) && !this.markers.has(`${key}/`)) {
      await this.listNames(directoryKey);
    }
    return this.listings.lacks(directoryKey, name);
  }

  // The file made where nothing has the path, in one step (If-None-Match), or EEXIST.
  async createExclusively(helperPath, key, mode) {
    await this.requireParent(helperPath);
    let spool;
    let directory;
    try {
      [spool, directory] = await Promise.all([
        this.createEmpty(key, mode, true),
        this.objects.listPage(`${key}/`, { delimiter: '', maxKeys: 1 }),
      ]);
    } catch (error) {
      if (error instanceof HelperError) throw error;
      throw storeFailure(error, 'creating');
    }
    if (directory.objects.length > 0) {
      // A directory has the name: the object just made is this helper's own, so it goes again.
      await this.objects.remove(key).catch(() => undefined);
      this.cache.forget(key);
      throw new HelperError('EEXIST', 'file exists');
    }
    return spool;
  }

  // An empty object made at key now, so that the new file shows at once, on other machines too.
  async createEmpty(key, mode, exclusive) {
    const metadata = metadataOf({ mtime: nowNanoseconds(), mode });
    let etag;
    try {
      etag = await this.objects.put(key, empty, metadata, { ifNoneMatch: exclusive });
    } catch (error) {
      if (exclusive && isPreconditionFailed(error)) throw new HelperError('EEXIST', 'file exists');
      throw storeFailure(error, 'creating');
    }
    this.cache.rememberWritten(key, { etag, size: 0, metadata });
    this.noteAdded(key);
    const spool = new SpoolFile(this.spoolDirectory, key, {
      existing: { etag, size: 0 },
      empty: false,
      mode,
    });
    spool.mtime = factsOf(metadata).mtime;
    return spool;
  }

  async openForReading(helperPath, key) {
    const spool = this.spools.get(key);
    if (spool !== undefined && (spool.dirty || spool.loading !== null)) {
      return { key, writing: false, reader: null, record: this.spoolRecord(helperPath, spool) };
    }
    // The lookup that comes before an open has usually just asked for the object's status.
    let head = this.cache.freshEntryOf(key, this.freshness);
    try {
      head ??= await this.objects.head(key);
    } catch (error) {
      throw storeFailure(error, 'opening');
    }
    if (head === undefined) {
      const found = await this.probe(helperPath);
      if (found.kind === 'directory') throw new HelperError('EISDIR', 'is a directory');
      throw await this.missing(helperPath);
    }
    if (head.knownAt === undefined) this.cache.remember(key, head);
    return {
      key,
      writing: false,
      reader: new RangedReader(this.objects, key, head.etag, head.size),
      record: this.recordOf(helperPath, { kind: 'file', ...head }),
    };
  }

  handleOf(request) {
    const handle = Number.isSafeInteger(request.handle)
      ? this.handles.get(request.handle)
      : undefined;
    if (handle === undefined) throw new HelperError('EBADF', 'unknown handle');
    return handle;
  }

  async read(request) {
    const handle = this.handleOf(request);
    const offset = request.offset;
    const length = requireCount(request, 'length');
    let data;
    if (Number.isInteger(offset) && offset > Number.MAX_SAFE_INTEGER) {
      data = empty;
    } else {
      requireCount(request, 'offset');
      data = await this.readFrom(handle, offset, length);
    }
    if (request.binary === true) return { data };
    return { dataBase64: data.toString('base64') };
  }

  async readFrom(handle, offset, length) {
    // Bytes written through any handle of the path are read back at once, from its spool.
    const spool = handle.spool ?? this.spools.get(handle.key);
    if (spool !== undefined && (handle.writing || spool.dirty || spool.loading !== null)) {
      return spool.read(this.objects, offset, length);
    }
    // The object this helper replaced since the handle was opened is read in its new version.
    const known = this.cache.entryOf(handle.key);
    if (
      handle.reader === null ||
      (known?.writtenBefore !== undefined && known.etag !== handle.reader.etag)
    ) {
      handle.reader?.drop();
      const head = known?.writtenBefore !== undefined ? known : await this.objects.head(handle.key);
      if (head === undefined) throw new HelperError('ESTALE', 'the object was removed');
      handle.reader = new RangedReader(this.objects, handle.key, head.etag, head.size);
    }
    return handle.reader.read(offset, length);
  }

  async write(request, bytes) {
    const handle = this.handleOf(request);
    if (!handle.writing) throw new HelperError('EBADF', 'handle not open for writing');
    const offset = requireCount(request, 'offset');
    const data = bytes ?? decodeBase64(request.dataBase64);
    if (offset + data.length > Number.MAX_SAFE_INTEGER) {
      throw new HelperError('EFBIG', 'offset is past the largest file size');
    }
    await handle.spool.write(this.objects, offset, data);
    return { result: undefined };
  }

  async flush(request) {
    const handle = this.handleOf(request);
    if (handle.writing) await handle.spool.upload(this.objects, this.cache);
    return { result: undefined };
  }

  // Uploads what is left (close flushes first, so usually nothing), and forgets the handle; the
  // spool goes with the path's last handle.
  async release(request) {
    const handle = this.handleOf(request);
    this.handles.delete(request.handle);
    handle.reader?.drop();
    if (!handle.writing) return { result: undefined };
    const spool = handle.spool;
    let failure;
    try {
      await spool.upload(this.objects, this.cache);
    } catch (error) {
      failure = error;
    }
    if (--spool.handles === 0) {
      const current = this.spools.get(spool.key) === spool;
      if (failure !== undefined) {
        // The spool file stays, so that the bytes are not lost, and is named; the next open
        // starts from the store again.
        this.log(
          `the changes to ${spool.key} could not be uploaded (${failure.message}); they are kept in ${spool.file}`,
        );
        if (current) this.spools.delete(spool.key);
      } else if (spool.dirty && current) {
        // Changed meanwhile with no handle left (a truncate): uploaded when it settles.
        this.uploadWhenIdle(spool);
      } else {
        if (current) this.spools.delete(spool.key);
        await spool.discard();
      }
    }
    if (failure !== undefined) throw failure;
    return { result: undefined };
  }

  async mkdir(request) {
    const helperPath = requireString(request, 'path');
    const mode = optionalMode(request);
    if (helperPath === '/') throw new HelperError('EEXIST', 'file exists');
    const [found] = await Promise.all([this.probe(helperPath), this.requireParent(helperPath)]);
    if (found.kind !== 'none') throw new HelperError('EEXIST', 'file exists');
    const key = `${found.key}/`;
    const metadata = metadataOf({ mtime: nowNanoseconds(), mode });
    try {
      const etag = await this.objects.put(key, empty, metadata, { ifNoneMatch: true });
      this.cache.rememberWritten(key, { etag, size: 0, metadata });
    } catch (error) {
      if (isPreconditionFailed(error)) throw new HelperError('EEXIST', 'file exists');
      throw storeFailure(error, 'making the directory marker');
    }
    this.markers.add(key);
    this.noteAdded(found.key);
    this.listings.seed(key, []);
    return { result: undefined };
  }

  async unlink(request) {
    const helperPath = requireString(request, 'path');
    if (helperPath === '/') throw new HelperError('EBUSY', 'the root cannot be removed');
    const found = await this.probe(helperPath);
    if (found.kind === 'none') throw await this.missing(helperPath);
    if (found.pending) {
      // Never uploaded: nothing is in the store to remove.
      const spool = this.spools.get(found.key);
      spool.unlinked = true;
      this.spools.delete(found.key);
      this.noteRemoved(found.key);
      return { result: undefined };
    }
    try {
      if (found.kind === 'file') {
        await this.objects.remove(found.key);
        this.cache.forget(found.key);
        const spool = this.spools.get(found.key);
        if (spool !== undefined) {
          spool.unlinked = true;
          this.spools.delete(found.key);
        }
      } else {
        const directoryKey = `${found.key}/`;
        await this.markerWrites.settle(directoryKey);
        const page = await this.objects.listPage(directoryKey, { delimiter: '', maxKeys: 2 });
        if (page.objects.some((object) => object.key !== directoryKey)) {
          throw new HelperError('ENOTEMPTY', 'directory not empty');
        }
        await this.objects.remove(directoryKey);
        this.cache.forget(directoryKey);
        this.markers.delete(directoryKey);
        this.listings.forgetBelow(directoryKey);
      }
      this.noteRemoved(found.key);
    } catch (error) {
      throw storeFailure(error, 'removing');
    }
    await this.keepDirectory(parentPath(helperPath));
    return { result: undefined };
  }

  // A directory whose last entry went keeps existing, as on a local disk: its marker is made when
  // nothing is left below it.
  async keepDirectory(helperPath) {
    if (helperPath === '/') return;
    const directoryKey = this.keys.directoryKeyOf(helperPath);
    if (this.markers.has(directoryKey)) return;
    try {
      const page = await this.objects.listPage(directoryKey, { delimiter: '', maxKeys: 1 });
      if (page.objects.length > 0) {
        if (page.objects[0].key === directoryKey) this.markers.add(directoryKey);
        return;
      }
      const metadata = metadataOf({ mtime: nowNanoseconds() });
      const etag = await this.objects.put(directoryKey, empty, metadata);
      this.cache.rememberWritten(directoryKey, { etag, size: 0, metadata });
      this.markers.add(directoryKey);
    } catch (error) {
      throw storeFailure(error, 'keeping the emptied directory');
    }
  }

  async rename(request) {
    const oldPath = requireString(request, 'oldPath');
    const newPath = requireString(request, 'newPath');
    if (oldPath === '/' || newPath === '/')
      throw new HelperError('EBUSY', 'the root cannot be moved');
    if (newPath.startsWith(`${oldPath}/`)) {
      throw new HelperError('EINVAL', 'a directory cannot be moved into itself');
    }
    const [from, to] = await Promise.all([
      this.probe(oldPath),
      this.probe(newPath),
      this.requireParent(newPath),
    ]);
    if (from.kind === 'none') throw await this.missing(oldPath);
    if (oldPath === newPath) return { result: undefined };
    if (from.kind === 'file') {
      if (to.kind === 'directory') throw new HelperError('EISDIR', 'is a directory');
      await this.renameFile(from, to.key);
    } else {
      if (to.kind === 'file') throw new HelperError('ENOTDIR', 'not a directory');
      await this.renameDirectory(from, to);
    }
    await this.keepDirectory(parentPath(oldPath));
    return { result: undefined };
  }

  // CopyObject, then DeleteObject: a crash between the two leaves both names, never neither.
  async renameFile(from, newKey) {
    const spool = this.spools.get(from.key);
    if (spool !== undefined) await spool.upload(this.objects, this.cache);
    try {
      const copied = await this.objects.copy(from.key, newKey);
      if (spool !== undefined) spool.basedOn = copied.etag;
      await this.objects.remove(from.key);
      const head = this.cache.entryOf(from.key) ?? from.head;
      this.cache.forget(from.key);
      this.cache.remember(newKey, { ...head, ...copied });
    } catch (error) {
      throw storeFailure(error, 'renaming');
    }
    this.noteRemoved(from.key);
    this.noteAdded(newKey);
    this.moveSpools(from.key, newKey, false);
  }

  // Every key below the directory copied to its new name, then the old keys removed: a crash
  // meanwhile leaves the whole old tree and part or all of the new one.
  async renameDirectory(from, to) {
    const oldKey = `${from.key}/`;
    const newKey = `${to.key}/`;
    await Promise.all([this.markerWrites.settle(oldKey), this.markerWrites.settle(newKey)]);
    try {
      if (to.kind === 'directory') {
        const page = await this.objects.listPage(newKey, { delimiter: '', maxKeys: 2 });
        if (page.objects.some((object) => object.key !== newKey)) {
          throw new HelperError('ENOTEMPTY', 'directory not empty');
        }
      }
      const keys = [];
      let token;
      do {
        const page = await this.objects.listPage(oldKey, { delimiter: '', token });
        keys.push(...page.objects.map((object) => object.key));
        if (keys.length > this.renameLimit) {
          throw new HelperError(
            'EXDEV',
            `a directory of more than ${this.renameLimit} objects is not renamed in the store`,
          );
        }
        token = page.next;
      } while (token !== undefined);
      for (const [key, spool] of this.spools) {
        if (key.startsWith(oldKey)) await spool.upload(this.objects, this.cache);
      }
      await inParallel(keys, entryLanes, (key) =>
        this.objects.copy(key, newKey + key.slice(oldKey.length)),
      );
      for (let at = 0; at < keys.length; at += 1000) {
        await this.objects.removeMany(keys.slice(at, at + 1000));
      }
      for (const key of keys) this.cache.forget(key);
      for (const marker of [...this.markers])
        if (marker.startsWith(oldKey)) this.markers.delete(marker);
    } catch (error) {
      throw storeFailure(error, 'renaming the directory');
    }
    this.noteRemoved(from.key);
    this.noteAdded(to.key);
    this.listings.forgetBelow(oldKey);
    this.listings.forgetBelow(newKey);
    this.moveSpools(oldKey, newKey, true);
  }

  // Open files follow their object to its new key; one that the rename replaced is left writing
  // nowhere (its later uploads would overwrite the moved file).
  moveSpools(oldKey, newKey, below) {
    const moved = [];
    for (const [key, spool] of this.spools) {
      if (below ? key.startsWith(oldKey) : key === oldKey) moved.push([key, spool]);
      else if (below ? key.startsWith(newKey) : key === newKey) spool.unlinked = true;
    }
    for (const [key, spool] of moved) {
      // The copy's ETag is not the original's in every store: the check is given up.
      if (below) spool.basedOn = undefined;
      // Parts sent for the old key would make the object there.
      spool.dropStream();
      this.spools.delete(key);
      spool.key = newKey + key.slice(oldKey.length);
      this.spools.set(spool.key, spool);
    }
    for (const handle of this.handles.values()) {
      if (below ? handle.key.startsWith(oldKey) : handle.key === oldKey) {
        handle.key = newKey + handle.key.slice(oldKey.length);
        if (handle.reader) handle.reader.key = handle.key;
      }
    }
  }

  // The object's metadata changed in place: a copy onto itself, while it is the version looked at.
  async changeMetadata(helperPath, change) {
    const key = this.keys.keyOf(helperPath);
    const spool = this.spools.get(key);
    if (spool !== undefined) {
      // Its next upload carries them (one under way goes again after it); with nothing left to
      // upload, the object is changed below.
      if (spool.dirty) {
        spool.changeMetadata(change);
        return { result: undefined };
      }
      if (change.mode !== undefined) spool.mode = change.mode;
      if (change.mtime !== undefined) spool.mtime = change.mtime;
    }
    if (this.queueKnownMarker(helperPath, key, change)) return { result: undefined };
    await this.markerWrites.settleOne(`${key}/`);
    await this.rewriteFound(helperPath, change);
    return { result: undefined };
  }

  // The change made on what is found at the path now, while it is the version looked at.
  async rewriteFound(helperPath, change) {
    for (let attempt = 0; ; attempt++) {
      const found = await this.probe(helperPath);
      if (found.kind === 'none') throw await this.missing(helperPath);
      try {
        await this.rewriteMetadata(found, change);
        return;
      } catch (error) {
        if (!isPreconditionFailed(error) || attempt === 2)
          throw storeFailure(error, 'changing metadata');
      }
    }
  }

  // A directory whose marker this helper made or saw, in a version it knows: its new metadata is
  // stored behind the answer (MarkerWrites). false when the marker is not known so.
  queueKnownMarker(helperPath, key, change) {
    const markerKey = `${key}/`;
    const known = this.cache.entryOf(markerKey);
    if (!this.markers.has(markerKey) || known?.etag === undefined || known.size !== 0) return false;
    if (this.cache.entryOf(key) !== undefined || this.spools.has(key)) return false;
    const facts = factsOf(known.metadata);
    const mtime = change.mtime ?? facts.mtime;
    if (mtime === undefined) return false;
    const metadata = {
      ...known.metadata,
      ...metadataOf({ mtime, mode: change.mode ?? facts.mode }),
    };
    this.markerWrites.queue(helperPath, markerKey, metadata, known.etag);
    return true;
  }

  // The mode and time a marker write could not store on the version it knew, set on what the
  // directory is now; a directory gone meanwhile keeps nothing.
  async rewriteDirectory(helperPath, metadata) {
    const { mtime, mode } = factsOf(metadata);
    try {
      await this.rewriteFound(helperPath, { mtime, mode });
    } catch (error) {
      if (error instanceof HelperError && error.code === 'ENOENT') return;
      throw error;
    }
  }

  async rewriteMetadata(found, change) {
    if (found.root) return;
    if (found.kind === 'directory' && found.marker === undefined) {
      const key = `${found.key}/`;
      const metadata = metadataOf({ mtime: change.mtime ?? nowNanoseconds(), mode: change.mode });
      const etag = await this.objects.put(key, empty, metadata);
      this.cache.rememberWritten(key, { etag, size: 0, metadata });
      this.markers.add(key);
      return;
    }
    const key = found.kind === 'directory' ? found.marker.key : found.key;
    const head = found.kind === 'directory' ? await this.objects.head(key) : found.head;
    if (head === undefined) {
      const error = new Error('the object went meanwhile');
      error.name = 'PreconditionFailed';
      throw error;
    }
    const facts = factsOf(head.metadata);
    const metadata = {
      ...head.metadata,
      ...metadataOf({
        mtime: change.mtime ?? facts.mtime ?? BigInt(head.lastModified ?? 0) * 1000000n,
        mode: change.mode ?? facts.mode,
      }),
    };
    const copied = await this.objects.copy(key, key, { metadata, ifMatch: head.etag });
    this.cache.remember(key, {
      etag: copied.etag,
      size: head.size,
      lastModified: copied.lastModified,
      metadata,
    });
  }

  async chmod(request) {
    const helperPath = requireString(request, 'path');
    const mode = optionalMode(request);
    if (mode === undefined) throw new HelperError('EINVAL', 'mode is not a set of permission bits');
    return this.changeMetadata(helperPath, { mode });
  }

  async utimes(request) {
    const helperPath = requireString(request, 'path');
    const mtime = parseNanosecondDate(request.mtime);
    if (mtime === undefined)
      throw new HelperError('EINVAL', 'mtime is not a date in the shared form');
    return this.changeMetadata(helperPath, { mtime });
  }

  async truncate(request) {
    const helperPath = requireString(request, 'path');
    const size = requireCount(request, 'size');
    const key = this.keys.keyOf(helperPath);
    let spool = this.spools.get(key);
    if (spool === undefined) {
      const found = await this.probe(helperPath);
      if (found.kind === 'directory') throw new HelperError('EISDIR', 'is a directory');
      if (found.kind === 'none') throw await this.missing(helperPath);
      const facts = factsOf(found.head.metadata);
      spool = this.spools.get(key);
      if (spool === undefined) {
        spool = new SpoolFile(this.spoolDirectory, key, {
          existing: found.head,
          empty: size === 0,
          mode: facts.mode,
        });
        spool.mtime = facts.mtime;
        this.spools.set(key, spool);
      }
    }
    // Held like a handle meanwhile, so that a release under way does not discard the spool.
    spool.handles++;
    try {
      await spool.truncate(this.objects, size);
    } finally {
      spool.handles--;
    }
    if (spool.handles === 0) this.uploadWhenIdle(spool);
    return { result: undefined };
  }

  // A file changed with no handle open on it (a truncate) is uploaded a moment later unless it
  // is opened meanwhile: the truncate that comes before a program rewrites a file (open with
  // O_TRUNC) then costs no upload of its own, and the object keeps its previous version, whole,
  // until the new one is uploaded at the close.
  uploadWhenIdle(spool) {
    clearTimeout(spool.idleTimer);
    spool.idleTimer = setTimeout(() => this.settleIdle(spool), idleUploadDelay);
  }

  async settleIdle(spool) {
    if (spool.handles > 0 || this.spools.get(spool.key) !== spool) return;
    try {
      await spool.upload(this.objects, this.cache);
    } catch (error) {
      this.log(
        `the changes to ${spool.key} could not be uploaded (${error.message}); they are kept in ${spool.file}`,
      );
      this.spools.delete(spool.key);
      return;
    }
    if (spool.handles === 0 && !spool.dirty && this.spools.get(spool.key) === spool) {
      this.spools.delete(spool.key);
      await spool.discard();
    }
  }

  async symlink(request) {
    const helperPath = requireString(request, 'path');
    const target = requireString(request, 'target');
    if (target === '' || target.includes('\0'))
      throw new HelperError('EINVAL', 'target is empty or holds a NUL');
    const [found] = await Promise.all([this.probe(helperPath), this.requireParent(helperPath)]);
    if (found.kind !== 'none') throw new HelperError('EEXIST', 'file exists');
    const body = Buffer.from(target);
    const metadata = metadataOf({ mtime: nowNanoseconds(), target });
    try {
      const etag = await this.objects.put(found.key, body, metadata, { ifNoneMatch: true });
      this.cache.rememberWritten(found.key, { etag, size: body.length, metadata });
    } catch (error) {
      if (isPreconditionFailed(error)) throw new HelperError('EEXIST', 'file exists');
      throw storeFailure(error, 'making the link');
    }
    this.noteAdded(found.key);
    return { result: {} };
  }

  async readlink(request) {
    const helperPath = requireString(request, 'path');
    const found = await this.probe(helperPath);
    if (found.kind === 'none') throw await this.missing(helperPath);
    const facts = found.kind === 'file' ? factsOf(found.head.metadata) : undefined;
    if (facts === undefined || !facts.isLink) throw new HelperError('EINVAL', 'invalid argument');
    if (facts.target !== undefined) return { result: { target: facts.target } };
    try {
      const body = await this.objects.getRange(found.key, 0, found.head.size - 1, found.head.etag);
      return { result: { target: body.toString('utf8') } };
    } catch (error) {
      throw storeFailure(error, 'reading the link');
    }
  }

  // At exit: spools with changes no upload took are left in the spool directory, and named.
  async closeAll() {
    await this.markerWrites.settle();
    for (const spool of [...this.spools.values()]) {
      clearTimeout(spool.idleTimer);
      if (spool.handles === 0) await this.settleIdle(spool);
      else if (spool.dirty && spool.file !== null) {
        this.log(`the changes to ${spool.key} were not uploaded; they are kept in ${spool.file}`);
        await spool.dropStream();
      }
    }
  }
}

ObjectOperations.table = new Map(
  [
    'ping',
    'statfs',
    'getattr',
    'readdir',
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
    'truncate',
    'symlink',
    'readlink',
  ].map((name) => [name, ObjectOperations.prototype[name]]),
);

module.exports = { ObjectOperations, extensions, concurrency, inParallel, openFlags };
