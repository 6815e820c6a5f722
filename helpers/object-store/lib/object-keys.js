'use strict';
// Where the tree lives in the bucket: a file (or a symbolic link) is one object whose key is the
// prefix and the path without its leading "/"; a directory is the common prefix of the keys below
// it ("docs/"), kept visible while empty by a marker object of that very key. Pure functions.
const { HelperError } = require('../../lib/helper-error');

// S3 keys are at most 1024 bytes of UTF-8.
const longestKey = 1024;

class ObjectKeys {
  constructor(prefix) {
    this.prefix = prefix;
  }

  // The key of the object at a helper path ("/docs/a.txt" -> prefix + "docs/a.txt"); the root has
  // the prefix itself, which is never an object's key.
  keyOf(helperPath) {
    if (typeof helperPath !== 'string' || !helperPath.startsWith('/')) {
      throw new HelperError('EINVAL', 'path is not an absolute path');
    }
    if (helperPath === '/') return this.prefix;
    const relative = helperPath.slice(1);
    if (
      relative.endsWith('/') ||
      relative.split('/').some((part) => part === '' || part === '.' || part === '..')
    ) {
      throw new HelperError('EINVAL', 'path has an empty, "." or ".." part');
    }
    const key = this.prefix + relative;
    if (Buffer.byteLength(key) + 1 > longestKey) {
      throw new HelperError('ENAMETOOLONG', 'the path is too long for an object key');
    }
    return key;
  }

  // The common prefix of what lies below a directory: its key and "/", or the prefix for the root.
  directoryKeyOf(helperPath) {
    const key = this.keyOf(helperPath);
    return helperPath === '/' ? key : `${key}/`;
  }

  // The helper path of a key below the prefix (a marker's trailing "/" dropped).
  pathOf(key) {
    const relative = key.slice(this.prefix.length);
    return `/${relative.endsWith('/') ? relative.slice(0, -1) : relative}`;
  }
}

// The parent of a helper path ("/a/b" -> "/a", "/a" -> "/").
function parentPath(helperPath) {
  const slash = helperPath.lastIndexOf('/');
  return slash <= 0 ? '/' : helperPath.slice(0, slash);
}

function baseName(helperPath) {
  return helperPath === '/' ? '/' : helperPath.slice(helperPath.lastIndexOf('/') + 1);
}

// Whether a name taken from a key below a listed directory can be shown: keys with an empty part
// ("a//b"), or "." and "..", name nothing a path could reach.
function isServableName(name) {
  return name !== '' && name !== '.' && name !== '..';
}

module.exports = { ObjectKeys, parentPath, baseName, isServableName };
