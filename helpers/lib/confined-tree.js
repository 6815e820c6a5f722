'use strict';
// Maps helper paths ("/" is the root of the served tree) to real paths inside that tree, and
// refuses every path that is malformed or would lead outside it.
//
// Symbolic links inside the tree are followed when their real target lies inside the tree too, so a
// link shows up as the file or directory it points to. A link whose target lies outside (EACCES),
// or that would make a directory its own descendant (ELOOP, so that walks of the volume end), is
// refused wherever it would be followed; a dangling link reads as missing (ENOENT). Operations on a
// directory entry itself (mkdir, unlink, rename) resolve only the parent, so such a link can still
// be removed or renamed. Listings show a refused link as the link itself: not a directory.
const fs = require('node:fs');
const { HelperError } = require('./helper-error');

class ConfinedTree {
  constructor(rootDirectory) {
    this.root = fs.realpathSync.native(rootDirectory);
    if (!fs.statSync(this.root).isDirectory()) {
      throw new HelperError('ENOTDIR', `${rootDirectory} is not a directory`);
    }
    this.rootPrefix = this.root === '/' ? '/' : `${this.root}/`;
  }

  // The components of a well-formed helper path ([] for the root); anything else is EINVAL.
  components(helperPath) {
    if (typeof helperPath !== 'string') throw new HelperError('EINVAL', 'path is not a string');
    if (helperPath === '/') return [];
    if (helperPath[0] !== '/') throw new HelperError('EINVAL', 'path is not absolute');
    if (helperPath.includes('\0')) throw new HelperError('EINVAL', 'path holds a NUL character');
    const parts = helperPath.slice(1).split('/');
    for (const part of parts) {
      if (part === '' || part === '.' || part === '..') {
        throw new HelperError('EINVAL', 'path has an empty, "." or ".." component');
      }
    }
    return parts;
  }

  // The real path of the item a helper path names, following links that stay inside the tree.
  resolveItem(helperPath) {
    return this.resolveComponents(this.components(helperPath));
  }

  // The real path of the directory entry a helper path names: its parent resolved, its own name
  // kept, so that the operation acts on the entry (a link included) rather than on what it names.
  resolveEntry(helperPath) {
    const parts = this.components(helperPath);
    if (parts.length === 0) throw new HelperError('EBUSY', 'the root of the tree');
    return this.child(this.resolveComponents(parts.slice(0, -1)), parts[parts.length - 1]);
  }

  // The real path to open with "create": the entry itself when it is missing or not a link, or the
  // link's target under the rules above. A dangling link is refused: creating through it could
  // make a file anywhere.
  resolveForCreate(helperPath) {
    const entry = this.resolveEntry(helperPath);
    const stats = fs.lstatSync(entry, { throwIfNoEntry: false });
    if (stats === undefined || !stats.isSymbolicLink()) return entry;
    try {
      return this.resolveItem(helperPath);
    } catch (error) {
      if (error.code === 'ENOENT') {
        throw new HelperError('EACCES', 'will not create through a dangling symbolic link');
      }
      throw error;
    }
  }

  isInside(realPath) {
    return realPath === this.root || realPath.startsWith(this.rootPrefix);
  }

  child(directory, name) {
    return directory === '/' ? `/${name}` : `${directory}/${name}`;
  }

  resolveComponents(parts) {
    let lexical = this.root;
    for (const part of parts) lexical = this.child(lexical, part);
    try {
      // The usual case, a path without links: one call, and the answer is the path itself.
      if (fs.realpathSync.native(lexical) === lexical) return lexical;
    } catch {
      // Walk below, so that a missing item behind an outside link is refused, not reported missing.
    }
    return this.walk(parts);
  }

  // Resolves one component at a time, checking every link on the way.
  walk(parts) {
    let current = this.root;
    const seen = [current];
    for (const part of parts) {
      const next = this.child(current, part);
      if (fs.lstatSync(next).isSymbolicLink()) {
        const target = fs.realpathSync.native(next);
        if (!this.isInside(target)) {
          throw new HelperError('EACCES', 'symbolic link leads outside the served tree');
        }
        if (seen.includes(target)) {
          throw new HelperError('ELOOP', 'symbolic link leads back to an enclosing directory');
        }
        current = target;
      } else {
        current = next;
      }
      seen.push(current);
    }
    return current;
  }
}

module.exports = { ConfinedTree };
