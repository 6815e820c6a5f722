'use strict';
// The extended attributes this helper serves, kept in its own state directory (VANTU_HOME), one
// file for each file that has any, named after the file's identity (device and inode number):
// node:fs has no call for the served files' own attributes, and no request may start a process.
// An identity stays with a file across renames and is shared by its hard links, as its
// attributes are; the attributes go when the file's last name is removed through this helper.
// Where the file system reports birth times, the one recorded beside the attributes tells a new
// file that reuses the number of a file removed behind the helper's back, whose attributes are
// then dropped; where it reports none (0), such a file would show the old file's attributes.
//
// Every call here is synchronous and short (a file of at most some hundred kilobytes), so that a
// read, change and write of one file's attributes runs in one step of the JavaScript thread and
// two requests at once cannot interleave their changes.
const fs = require('node:fs');
const path = require('node:path');
const { HelperError } = require('./helper-error');

// Linux's bounds on one attribute: its name, its value, and the list of a file's names.
const mostNameBytes = 255;
const mostValueBytes = 65536;
const mostListBytes = 65536;

class AttributeStore {
  // `directory`: where the files go, made when missing (mode 0700: values may be private).
  // `namespaces`: the name prefixes served; any other name is ENOTSUP.
  constructor(directory, namespaces) {
    fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
    this.directory = directory;
    this.namespaces = namespaces;
    // Whether any file may have attributes kept here: until one is written, a removal has nothing
    // to forget and needs no status of what it removes (one call less for every unlink).
    this.holdsAny = holdsEntries(directory);
  }

  // Whether a removal must look at what it removes, to forget its attributes.
  needsRemovalStatus() {
    return this.holdsAny;
  }

  // A name this store serves, or the failure Linux gives for it.
  checkName(name) {
    if (typeof name !== 'string') throw new HelperError('EINVAL', 'name is not a string');
    const bytes = Buffer.byteLength(name);
    if (bytes === 0 || bytes > mostNameBytes) throw new HelperError('ERANGE', 'name length');
    if (name.includes('\0')) throw new HelperError('EINVAL', 'name holds a NUL character');
    if (!this.namespaces.some((prefix) => name.startsWith(prefix) && name.length > prefix.length)) {
      throw new HelperError('ENOTSUP', 'attribute namespace not served');
    }
    return name;
  }

  // `stats` everywhere: a node:fs status without BigInts, as the tree's walks give.
  fileOf(stats) {
    return path.join(this.directory, `${stats.dev}-${stats.ino}`);
  }

  // The file's attributes as a Map of name to base64 text; empty when it has none.
  read(stats) {
    let stored;
    try {
      stored = JSON.parse(fs.readFileSync(this.fileOf(stats), 'utf8'));
    } catch (error) {
      if (error.code === 'ENOENT') return new Map();
      throw new HelperError('EIO', `attribute store unreadable: ${error.message}`);
    }
    const birth = String(stats.birthtimeMs);
    // Another file that was given the same number: what is kept belongs to the one removed.
    if (birth !== '0' && stored.birth !== birth) return new Map();
    return new Map(Object.entries(stored.values ?? {}));
  }

  // Replaces the file's attributes; written aside and renamed into place, so a crash leaves the
  // old set or the new one.
  write(stats, values) {
    const file = this.fileOf(stats);
    if (values.size === 0) {
      this.forget(stats);
      return;
    }
    const listBytes = [...values.keys()].reduce(
      (sum, name) => sum + Buffer.byteLength(name) + 1,
      0,
    );
    if (listBytes > mostListBytes) throw new HelperError('ENOSPC', 'too many attribute names');
    const text = JSON.stringify({
      birth: String(stats.birthtimeMs),
      values: Object.fromEntries(values),
    });
    this.holdsAny = true;
    const aside = `${file}.${process.pid}.new`;
    fs.writeFileSync(aside, text, { mode: 0o600 });
    fs.renameSync(aside, file);
  }

  // Drops the attributes of a file whose last name is gone.
  forget(stats) {
    try {
      fs.unlinkSync(this.fileOf(stats));
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
  }
}

// Whether the directory holds any entry, read one entry at most.
function holdsEntries(directory) {
  const listing = fs.opendirSync(directory);
  try {
    return listing.readSync() !== null;
  } finally {
    listing.closeSync();
  }
}

// Whether an item with this status loses its last name when its entry is removed.
function isLastName(stats) {
  return stats !== undefined && (stats.isDirectory() || stats.nlink <= 1);
}

module.exports = { AttributeStore, isLastName, mostValueBytes };
