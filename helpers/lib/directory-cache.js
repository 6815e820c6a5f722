'use strict';
// Descriptors of directories the helper has walked to, by their path below the root ("a/b"), so
// that the next request in the same directory need not walk there again: most requests come in
// runs on one directory (a listing and the status of each entry; open, read, release). An entry
// counts only once the kernel confirms that its directory still stands at that path (the path of
// /proc/self/fd/<fd>, which names no link): the request then acts on that directory, whatever is
// renamed meanwhile, as it would after a walk.
const fs = require('node:fs');

// Enough for the directories a burst of work moves between, few against any descriptor limit.
const capacity = 32;

class DirectoryCache {
  constructor(rootPrefix) {
    this.rootPrefix = rootPrefix;
    this.entries = new Map();
    // Descriptors taken out of the cache but perhaps still in use by a request under way (one
    // walk may run inside another, as in rename): closed only once no walk is running, so that
    // their numbers are not reused for another directory meanwhile.
    this.retired = [];
  }

  // The descriptor of the directory at `key`, or undefined; an entry found moved is dropped.
  find(key) {
    const fd = this.entries.get(key);
    if (fd === undefined) return undefined;
    if (this.standsAt(fd, key)) return fd;
    this.entries.delete(key);
    this.retired.push(fd);
    return undefined;
  }

  standsAt(fd, key) {
    try {
      return fs.readlinkSync(`/proc/self/fd/${fd}`) === this.rootPrefix + key;
    } catch {
      return false;
    }
  }

  // Takes over `fd`, the directory at `key`; the oldest entry makes room.
  keep(key, fd) {
    const previous = this.entries.get(key);
    if (previous !== undefined) {
      this.entries.delete(key);
      this.retired.push(previous);
    } else if (this.entries.size >= capacity) {
      const [oldestKey, oldest] = this.entries.entries().next().value;
      this.entries.delete(oldestKey);
      this.retired.push(oldest);
    }
    this.entries.set(key, fd);
  }

  // Closes what find() and keep() took out; only while no walk is running.
  closeRetired() {
    for (const fd of this.retired) fs.closeSync(fd);
    this.retired = [];
  }
}

module.exports = { DirectoryCache };
