'use strict';
// The names each directory held when this helper last listed it (or made it, empty), kept for a
// short time and changed by what the helper itself makes and removes there meanwhile, so that a
// lookup of a missing name (the most frequent request: every create, every compiler include path,
// every PATH search) is answered without asking the store. Changes made by other clients show
// once the time is up, as the kernel's own entry timeout lets them show. Used from the helper's
// one thread.

class RecentListings {
  constructor(freshMilliseconds, limit = 2000) {
    this.freshMilliseconds = freshMilliseconds;
    this.limit = limit;
    this.directories = new Map(); // directory key -> {at, names: Set}
  }

  // The names a directory held at `at` (ms), the time its listing was asked for.
  seed(directoryKey, names, at = Date.now()) {
    this.directories.delete(directoryKey);
    this.directories.set(directoryKey, { at, names: new Set(names) });
    if (this.directories.size > this.limit) {
      this.directories.delete(this.directories.keys().next().value);
    }
  }

  fresh(directoryKey) {
    const known = this.directories.get(directoryKey);
    if (known === undefined || Date.now() - known.at >= this.freshMilliseconds) return undefined;
    return known;
  }

  // Whether the directory was known and its time is up: one that is being filled (a tar x, a cp
  // -r) is worth listing again rather than asking for each new name.
  expired(directoryKey) {
    const known = this.directories.get(directoryKey);
    return known !== undefined && Date.now() - known.at >= this.freshMilliseconds;
  }

  // Whether the directory is known, freshly, to hold nothing of that name.
  lacks(directoryKey, name) {
    const known = this.fresh(directoryKey);
    return known !== undefined && !known.names.has(name);
  }

  added(directoryKey, name) {
    this.directories.get(directoryKey)?.names.add(name);
  }

  removed(directoryKey, name) {
    this.directories.get(directoryKey)?.names.delete(name);
  }

  // A directory moved or removed: what was known of it and below it is dropped.
  forgetBelow(directoryKey) {
    for (const key of [...this.directories.keys()]) {
      if (key.startsWith(directoryKey)) this.directories.delete(key);
    }
  }
}

module.exports = { RecentListings };
