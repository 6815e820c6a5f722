'use strict';
// The modes and times set on directories whose marker this helper knows, stored behind the
// answer: a chmod or utimes of such a directory is answered once its new metadata is in the
// cache (every answer of this helper shows it at once), and the marker is PUT a moment later
// (`gatherTime`, so that the time and the mode tar x sets one after the other on every directory
// it made go in one PUT), one PUT at a time for each marker, the changes that come meanwhile
// going together in the next one, while the marker is the version this helper knows (If-Match).
// A marker holds no bytes, so the PUT does what a HEAD and a copy onto itself would.
// Whatever must see the store as this helper shows it waits first: the removal or rename of the
// directory or one above it, and the helper's exit. A PUT refused because the marker changed
// meanwhile goes to `rewrite`, which looks the directory up afresh; a failure there is logged,
// as the failed upload of a file closed is.
// Used from the helper's one thread.
const { storeFailure } = require('./store-client');

const empty = Buffer.alloc(0);

// How long a change waits for the next one before its PUT starts (ms).
const gatherTime = 20;

class MarkerWrites {
  // `objects`: a BucketObjects; `cache`: the MetadataCache; `rewrite(helperPath, metadata)`: the
  // metadata set on the directory by a fresh look-up; `log`: the helper's logger.
  constructor(objects, cache, rewrite, log) {
    this.objects = objects;
    this.cache = cache;
    this.rewrite = rewrite;
    this.log = log;
    this.writes = new Map(); // marker key -> {helperPath, metadata, basedOn, again, start, running}
  }

  // `metadata` to be stored on the marker at `markerKey` of the directory `helperPath`, whose
  // known version is `basedOn`.
  queue(helperPath, markerKey, metadata, basedOn) {
    let write = this.writes.get(markerKey);
    if (write === undefined) {
      write = { helperPath, metadata, basedOn, again: false, start: undefined, running: undefined };
      this.writes.set(markerKey, write);
      write.running = new Promise((resolve) => {
        const timer = setTimeout(() => write.start(), gatherTime);
        write.start = () => {
          clearTimeout(timer);
          write.start = () => undefined;
          resolve(this.run(markerKey, write));
        };
      });
    } else {
      write.metadata = metadata;
      write.again = true;
    }
    this.cache.rememberWritten(markerKey, { etag: write.basedOn, size: 0, metadata });
  }

  async run(markerKey, write) {
    try {
      do {
        write.again = false;
        const metadata = write.metadata;
        let etag;
        try {
          etag = await this.objects.put(markerKey, empty, metadata, { ifMatch: write.basedOn });
        } catch {
          // Changed, removed or refused: the directory is looked up again, with what is newest.
          write.again = false;
          this.cache.forget(markerKey);
          await this.rewrite(write.helperPath, write.metadata);
          return;
        }
        write.basedOn = etag;
        this.cache.rememberWritten(markerKey, { etag, size: 0, metadata: write.metadata });
      } while (write.again);
    } catch (error) {
      this.cache.forget(markerKey);
      this.log(
        `the mode and time set on ${JSON.stringify(write.helperPath)} could not be stored: ${storeFailure(error, 'changing metadata').message}`,
      );
    } finally {
      this.writes.delete(markerKey);
    }
  }

  // Until the write of the marker at `markerKey` is done.
  async settleOne(markerKey) {
    const write = this.writes.get(markerKey);
    if (write === undefined) return;
    write.start();
    await write.running;
  }

  // Until the writes of the markers below `prefix` (every one for "") are done.
  async settle(prefix = '') {
    const running = [];
    for (const [key, write] of this.writes) {
      if (!key.startsWith(prefix)) continue;
      write.start();
      running.push(write.running);
    }
    await Promise.all(running);
  }
}

module.exports = { MarkerWrites };
