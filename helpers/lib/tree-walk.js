'use strict';
// One walk down the served tree, a component at a time, from a descriptor of the root: each
// directory is opened by its name in the one before (through /proc/self/fd/<fd>/<name>, since
// node:fs has no openat) without following a link there, so the item finally acted on is the one
// the walk checked, whatever is renamed or swapped meanwhile. A symbolic link on the way is read
// and its target walked the same way, beneath the root: an absolute target must name the root or
// lie below it, and ".." never climbs above the root. A tree that takes links as they are
// (followsLinks false) follows none: a link is an item like any other, and a link where a
// directory must be is ENOTDIR, as a directory opened with O_NOFOLLOW sees it.
//
// A walk keeps every descriptor it opens, and every one it borrows from the directory cache, until
// close(); its owner closes it in a finally. The methods that reach the file system are generators
// of system calls (see system-calls.js).
const fs = require('node:fs');
const { HelperError } = require('./helper-error');
const { nameText } = require('./name-text');

const { O_DIRECTORY, O_NOFOLLOW } = fs.constants;
// A reference to an inode that runs no open of its own (of a device, say) and needs no read
// permission; Linux only, and not among node's constants.
const O_PATH = 0o10000000;
const directoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
// The kernel's own bound on links in one lookup; it also ends walks through links that name
// each other.
const maximumLinks = 40;

// A probe's answer when the item it looked at is a symbolic link, to be followed.
const LINK = Symbol('symbolic link');

// The path through which the kernel reaches the entry `name` of the directory open as `fd`, or
// the directory itself when name is null.
function at(fd, name = null) {
  return name === null ? `/proc/self/fd/${fd}` : `/proc/self/fd/${fd}/${name}`;
}

class TreeWalk {
  constructor(tree) {
    this.tree = tree;
    // The directories from the root to where the walk stands, and their names: always a path
    // without links, so ".." is the directory before. After a start from the cache some
    // directories between are not open (there are fewer directories than names).
    this.directories = [tree.rootDescriptor];
    this.names = [];
    this.opened = [];
    // Cache entries this walk uses, given back at close().
    this.borrowed = [];
    this.links = 0;
    // Where the walk of the requested path itself has stood: a link there that leads back to one
    // of these would make the tree endless. After a start from the cache, also every directory
    // on the way to `knownKey`.
    this.visited = new Set(['']);
    this.knownKey = undefined;
  }

  hasVisited(key) {
    if (this.visited.has(key)) return true;
    const known = this.knownKey;
    return known !== undefined && (known === key || known.startsWith(`${key}/`));
  }

  get current() {
    return this.directories[this.directories.length - 1];
  }

  // Keeps a descriptor for close().
  own(fd) {
    this.opened.push(fd);
    return fd;
  }

  *close() {
    const opened = this.opened;
    const borrowed = this.borrowed;
    this.opened = [];
    this.borrowed = [];
    for (const fd of opened) yield ['close', fd];
    for (const entry of borrowed) yield* this.tree.directories.giveBack(entry);
  }

  // Walks the requested path's directory components, or starts where the cache confirms their
  // directory stands; a directory walked to is kept in the cache.
  *enterAll(parts) {
    if (parts.length === 0) return;
    const key = parts.join('/');
    const known = yield* this.tree.directories.find(key);
    if (known !== undefined) {
      // Found there, so these names are directories, not links.
      this.borrowed.push(known);
      this.directories.push(known.fd);
      this.names = parts;
      this.knownKey = key;
      return;
    }
    for (const part of parts) {
      yield* this.enter(part, true);
      this.visited.add(this.names.join('/'));
    }
    const fd = this.current;
    if (this.names.length > 0 && fd === this.opened[this.opened.length - 1]) {
      this.opened.pop();
      this.borrowed.push(yield* this.tree.directories.keep(this.names.join('/'), fd));
    }
  }

  // Steps up to the directory before; with that one not open, walks down to it from the root.
  *climb() {
    if (this.names.length === 0) {
      throw new HelperError('EACCES', 'symbolic link leads outside the served tree');
    }
    this.names.pop();
    if (this.directories.length === this.names.length + 2) {
      this.directories.pop();
      return;
    }
    const names = this.names;
    this.directories.length = 1;
    this.names = [];
    for (const name of names) yield* this.enter(name);
  }

  // Steps into the directory `name` of the current one; a link there is followed.
  *enter(name, requested = false) {
    let fd;
    try {
      fd = this.own(yield ['open', at(this.current, name), directoryFlags]);
    } catch (error) {
      if (error.code !== 'ENOTDIR' || !this.tree.followsLinks) throw error;
      const final = yield* this.follow(name, requested, error);
      if (final !== null) yield* this.enter(final);
      return;
    }
    this.directories.push(fd);
    this.names.push(name);
  }

  // What `probe(walk, name)` finds at the entry `name` of the current directory (null: the
  // directory itself), following links until it finds something else.
  *reach(name, probe, requested = true) {
    let found = yield* probe(this, name);
    while (found === LINK) {
      name = yield* this.follow(name, requested);
      found = yield* probe(this, name);
    }
    return found;
  }

  // Moves the walk to the directory holding the target of the link `name` and returns the
  // target's last name (null when the target is a directory the walk now stands in). `notLink`
  // is thrown when `name` turns out not to be a link after all.
  *follow(name, requested, notLink) {
    let target;
    try {
      target = nameText(yield ['readlink', at(this.current, name), { encoding: 'buffer' }]);
    } catch (error) {
      if (notLink !== undefined && error.code === 'EINVAL') throw notLink;
      throw error;
    }
    if (target === undefined) throw new HelperError('ENOENT', 'link target is not UTF-8');
    if (++this.links > maximumLinks) throw new HelperError('ELOOP', 'too many symbolic links');
    let rest = target;
    if (target.startsWith('/')) {
      rest = this.tree.insidePart(target);
      if (rest === undefined) {
        throw new HelperError('EACCES', 'symbolic link leads outside the served tree');
      }
      this.directories.length = 1;
      this.names.length = 0;
    }
    const parts = rest.split('/').filter((part) => part !== '' && part !== '.');
    let final = null;
    if (parts.length > 0 && parts[parts.length - 1] !== '..') final = parts.pop();
    for (const part of parts) {
      if (part === '..') yield* this.climb();
      else yield* this.enter(part);
    }
    if (requested) {
      const reached = final === null ? this.names : [...this.names, final];
      if (this.hasVisited(reached.join('/'))) {
        throw new HelperError('ELOOP', 'symbolic link leads back to an enclosing directory');
      }
    }
    return final;
  }
}

// Probes for reach(); a link is LINK only where the tree follows links. Status of the item itself,
// without following a link (times as BigInt nanoseconds); {stats: undefined} when nothing has the
// name. A missing name is the commonest answer (every lookup before a create), and a thrown ENOENT
// would cost more than the lstat.
function* statusProbe(walk, name) {
  const stats =
    name === null
      ? yield ['fstat', walk.current, { bigint: true }]
      : yield ['lstat', at(walk.current, name), { bigint: true, throwIfNoEntry: false }];
  if (stats === undefined) return { stats };
  return stats.isSymbolicLink() && walk.tree.followsLinks ? LINK : { stats };
}

// A reference (O_PATH) to the item itself and its status: acting on the item through at(fd)
// then reaches this inode and no other.
function* referenceProbe(walk, name) {
  if (name === null) return { fd: walk.current, stats: yield ['fstat', walk.current] };
  const fd = walk.own(yield ['open', at(walk.current, name), O_PATH | O_NOFOLLOW]);
  const stats = yield ['fstat', fd];
  return stats.isSymbolicLink() && walk.tree.followsLinks ? LINK : { fd, stats };
}

module.exports = { TreeWalk, LINK, statusProbe, referenceProbe, at };
