'use strict';
// Descriptors of directories the helper has walked to, by their path below the root ("a/b"), so
// that the next request in the same directory need not walk there again: most requests come in
// runs on one directory (a listing and the status of each entry; open, read, release). An entry
// counts only once the kernel confirms that its directory still stands at that path (the path of
// /proc/self/fd/<fd>, which names no link): the request then acts on that directory, whatever is
// renamed meanwhile, as it would after a walk.
//
// Walks that use an entry hold it until they give it back: an entry dropped from the cache (found
// moved, replaced, or making room) keeps its descriptor open while any walk still holds it, so that
// its number is not reused for another directory under a walk that is under way (walks overlap
// when requests are served concurrently, and one walk may run inside another, as in rename). The
// methods that reach the file system are generators of system calls (see system-calls.js).

// Enough for the directories a burst of work moves between, few against any descriptor limit.
const capacity = 32;

class DirectoryCache {
  constructor(rootPrefix) {
    this.rootPrefix = rootPrefix;
    this.entries = new Map(); // key -> {fd, holders, dropped}
  }

  // The entry of the directory at `key`, held for the caller, or undefined; an entry found moved
  // is dropped. It is held before it is checked, so that no other walk closes it meanwhile.
  *find(key) {
    const entry = this.entries.get(key);
    if (entry === undefined) return undefined;
    entry.holders++;
    let stands;
    try {
      stands = (yield ['readlink', `/proc/self/fd/${entry.fd}`]) === this.rootPrefix + key;
    } catch {
      stands = false;
    }
    if (stands) return entry;
    if (this.entries.get(key) === entry) this.entries.delete(key);
    entry.dropped = true;
    yield* this.giveBack(entry);
    return undefined;
  }

  // Takes over `fd`, the directory at `key`, and returns its entry held for the caller; the
  // oldest entry makes room.
  *keep(key, fd) {
    const previous = this.entries.get(key);
    if (previous !== undefined) {
      this.entries.delete(key);
      yield* this.drop(previous);
    } else if (this.entries.size >= capacity) {
      const [oldestKey, oldest] = this.entries.entries().next().value;
      this.entries.delete(oldestKey);
      yield* this.drop(oldest);
    }
    const entry = { fd, holders: 1, dropped: false };
    this.entries.set(key, entry);
    return entry;
  }

  *drop(entry) {
    entry.dropped = true;
    if (entry.holders === 0) yield ['close', entry.fd];
  }

  // Ends one hold of `entry`; the last hold of a dropped entry closes it.
  *giveBack(entry) {
    if (--entry.holders === 0 && entry.dropped) yield ['close', entry.fd];
  }
}

module.exports = { DirectoryCache };
