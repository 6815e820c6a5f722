'use strict';
// Maps helper paths ("/" is the root of the served tree) to the items they name inside that tree,
// and refuses every path that is malformed or would lead outside it. Items are reached through a
// TreeWalk from a descriptor of the root opened at start, never by a path the kernel resolves
// anew, so a directory swapped for a link between a check and its use cannot lead anywhere else.
//
// Symbolic links inside the tree are followed, each step beneath the root, so a link shows up as
// the file or directory it points to. A link whose target lies outside (EACCES, decided from the
// link's text without looking outside), or that would make a directory its own descendant (ELOOP,
// so that walks of the volume end), is refused wherever it would be followed; a dangling link
// reads as missing (ENOENT). Operations on a directory entry itself (mkdir, unlink, rename) follow
// links only in the parent, so such a link can still be removed or renamed. Listings show a
// refused link as the link itself: not a directory.
//
// A tree made with followsLinks false (the helper offers "symlink") follows no link at all, not
// even inside the tree: every component is opened without following one, so a link is only text
// that the other side's kernel resolves, and each operation acts on a link as on a link.
//
// The methods that reach the file system are generators of system calls (see system-calls.js), and
// so are the `use` functions they take.
const fs = require('node:fs');

// The set-group-id bit, which node:fs does not name.
const S_ISGID = 0o2000;
const { HelperError } = require('./helper-error');
const { DirectoryCache } = require('./directory-cache');
const { TreeWalk, LINK, statusProbe, referenceProbe, at } = require('./tree-walk');

const { O_RDONLY, O_DIRECTORY, O_CREAT, O_EXCL, O_NOFOLLOW } = fs.constants;
const pathLimit = 4096;

class ConfinedTree {
  constructor(rootDirectory, { followsLinks = true } = {}) {
    this.followsLinks = followsLinks;
    this.root = fs.realpathSync.native(rootDirectory);
    this.rootDescriptor = fs.openSync(this.root, O_RDONLY | O_DIRECTORY);
    this.rootPrefix = this.root === '/' ? '/' : `${this.root}/`;
    // A path that reaches the root directory opened here, wherever it is moved.
    this.rootReference = at(this.rootDescriptor);
    this.directories = new DirectoryCache(this.rootPrefix);
  }

  // The components of a well-formed helper path ([] for the root); anything else is EINVAL.
  components(helperPath) {
    if (typeof helperPath !== 'string') throw new HelperError('EINVAL', 'path is not a string');
    if (helperPath === '/') return [];
    if (helperPath[0] !== '/') throw new HelperError('EINVAL', 'path is not absolute');
    if (helperPath.includes('\0')) throw new HelperError('EINVAL', 'path holds a NUL character');
    if (this.exceedsPathLimit(helperPath)) {
      throw new HelperError('ENAMETOOLONG', 'path too long for the served tree');
    }
    const parts = helperPath.slice(1).split('/');
    for (const part of parts) {
      if (part === '' || part === '.' || part === '..') {
        throw new HelperError('EINVAL', 'path has an empty, "." or ".." component');
      }
    }
    return parts;
  }

  // Items are reached by short relative paths through descriptors, which know no bound on depth
  // or on the length of the real path: only a helper path as long as no path on the other side
  // can be (PATH_MAX, 4,096 bytes with the NUL) is refused.
  exceedsPathLimit(helperPath) {
    if (helperPath.length * 3 < pathLimit) return false;
    return Buffer.byteLength(helperPath) >= pathLimit;
  }

  // The part of an absolute link target below the root ('' for the root itself), or undefined
  // when the target lies outside.
  insidePart(target) {
    if (target === this.root) return '';
    return target.startsWith(this.rootPrefix) ? target.slice(this.rootPrefix.length) : undefined;
  }

  // Runs use(walk) on a fresh walk and closes every descriptor the walk opened, whatever happens.
  *walking(use) {
    const walk = new TreeWalk(this);
    try {
      return yield* use(walk);
    } finally {
      yield* walk.close();
    }
  }

  // The status of the item a helper path names, links followed (BigInt times); undefined when
  // its last name is missing (a missing directory on the way is thrown as ENOENT).
  *statusOf(helperPath) {
    const parts = this.components(helperPath);
    return yield* this.walking(function* (walk) {
      yield* walk.enterAll(parts.slice(0, -1));
      const name = parts.length === 0 ? null : parts[parts.length - 1];
      return (yield* walk.reach(name, statusProbe)).stats;
    });
  }

  // use(path, stats) for the item a helper path names, links followed: `path` reaches exactly
  // that inode, a link swapped in meanwhile included, until use returns.
  *withItem(helperPath, use) {
    const parts = this.components(helperPath);
    return yield* this.walking(function* (walk) {
      yield* walk.enterAll(parts.slice(0, -1));
      const name = parts.length === 0 ? null : parts[parts.length - 1];
      const { fd, stats } = yield* walk.reach(name, referenceProbe);
      return yield* use(at(fd), stats);
    });
  }

  // use(path) for the directory a helper path names, links followed.
  *withDirectory(helperPath, use) {
    const parts = this.components(helperPath);
    return yield* this.walking(function* (walk) {
      yield* walk.enterAll(parts);
      return yield* use(at(walk.current));
    });
  }

  // use(path) for the directory entry a helper path names: its parent reached, links followed,
  // and its own name kept, so that the operation acts on the entry (a link included) rather than
  // on what it names.
  *withEntry(helperPath, use) {
    const parts = this.components(helperPath);
    if (parts.length === 0) throw new HelperError('EBUSY', 'the root of the tree');
    return yield* this.walking(function* (walk) {
      yield* walk.enterAll(parts.slice(0, -1));
      return yield* use(at(walk.current, parts[parts.length - 1]));
    });
  }

  // A descriptor of the regular file a helper path names, opened with the open(2) `flags`. The
  // item is first taken as a bare reference and its type checked, so that a FIFO or a device is
  // refused before an open of its own has run; the reference is then opened anew, which reaches
  // that same inode. With O_CREAT a missing entry is made (exclusively, so that nothing slipped in
  // meanwhile is opened unchecked); through a dangling link nothing is made: that could make a
  // file anywhere.
  // `createMode`: the exact permission bits of a file this creates (its umask not applied); else
  // 0666 under the process's umask. With O_EXCL (and O_CREAT) only a missing file is made, in one
  // open: anything with the name, a link included, is EEXIST.
  // `owner`: {uid, gid} to give a file this creates (a set-group-id directory's group stays).
  *openFile(helperPath, flags, createMode = undefined, owner = undefined) {
    const parts = this.components(helperPath);
    const reopenFlags = flags & ~(O_CREAT | O_EXCL);
    return yield* this.walking(function* (walk) {
      yield* walk.enterAll(parts.slice(0, -1));
      const name = parts.length === 0 ? null : parts[parts.length - 1];
      if (flags & O_CREAT && flags & O_EXCL)
        return yield* createFile(walk, name, flags, createMode, owner);
      for (let attempt = 1; ; attempt++) {
        let found;
        try {
          found = yield* referenceProbe(walk, name);
        } catch (error) {
          if (error.code !== 'ENOENT' || !(flags & O_CREAT)) throw error;
          try {
            return yield* createFile(walk, name, flags, createMode, owner);
          } catch (creating) {
            // Made by someone else since the probe: look again, a few times.
            if (creating.code === 'EEXIST' && attempt < 8) continue;
            throw creating;
          }
        }
        if (found === LINK) {
          const target = yield* walk.follow(name, true);
          found =
            flags & O_CREAT
              ? yield* reachExisting(walk, target)
              : yield* walk.reach(target, referenceProbe);
        }
        return yield ['open', at(regularFile(found).fd), reopenFlags];
      }
    });
  }
}

// A new regular file `name` in the walk's directory, never anything that has the name (EEXIST).
// Created with at most the bits asked for, then given exactly those: the umask could only have
// taken bits away, so the file is never more open than asked for.
// Given to `owner` ({uid, gid}) when asked, before the bits are set: a change of owner would clear
// set-user-id and set-group-id bits asked for.
// What open(2) made is most often what was asked for already (a helper run by the user it creates
// for, a umask that leaves the bits alone): then neither is changed. Each change is an inode update
// of its own, made on the helper's one JavaScript thread, which every other request waits for.
function* createFile(walk, name, flags, createMode, owner) {
  const permissions = createMode ?? 0o666;
  const fd = yield [
    'open',
    at(walk.current, name),
    flags | O_CREAT | O_EXCL | O_NOFOLLOW,
    permissions,
  ];
  try {
    const made = owner !== undefined || createMode !== undefined ? yield ['fstat', fd] : undefined;
    let ownerChanged = false;
    if (owner !== undefined && (made.uid !== owner.uid || made.gid !== owner.gid)) {
      const directory = yield ['fstat', walk.current];
      const inherited = (directory.mode & S_ISGID) !== 0;
      if (made.uid !== owner.uid || (!inherited && made.gid !== owner.gid)) {
        yield ['fchown', fd, owner.uid, inherited ? -1 : owner.gid];
        ownerChanged = true;
      }
    }
    if (createMode !== undefined && (ownerChanged || (made.mode & 0o7777) !== createMode)) {
      yield ['fchmod', fd, createMode];
    }
  } catch (error) {
    yield ['close', fd];
    throw error;
  }
  return fd;
}

// The item a followed link names, which must exist: creating through a dangling link could make
// a file anywhere.
function* reachExisting(walk, name) {
  try {
    return yield* walk.reach(name, referenceProbe);
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new HelperError('EACCES', 'will not create through a dangling symbolic link');
    }
    throw error;
  }
}

function regularFile(found) {
  // Only where links are not followed, as open(2) with O_NOFOLLOW.
  if (found.stats.isSymbolicLink()) throw new HelperError('ELOOP', 'is a symbolic link');
  if (found.stats.isDirectory()) throw new HelperError('EISDIR', 'is a directory');
  if (!found.stats.isFile()) throw new HelperError('EINVAL', 'not a regular file');
  return found;
}

module.exports = { ConfinedTree };
