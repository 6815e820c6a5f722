#!/usr/bin/env node
'use strict';
// An example helper: a file tree kept in memory, served over the base protocol. It is meant to be
// read and copied as the start of a helper of your own (docs/helper-protocol.md describes every
// request). Everything is lost when it exits. Check a helper with: vantufs check-helper HELPER.js
//
// One JSON request per line comes in on standard input; one JSON answer per line goes out on
// standard output. Nothing else may be written there: diagnostics go to standard error.
const readline = require('node:readline');

// A failure with a POSIX code name, which is what programs on the mount see.
class Failure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// A node is a directory ({entries: Map of name to node}) or a file ({data: Buffer, size}).
// data may be longer than size, so that a file written piece by piece is not copied every time.
const newDirectory = () => ({ entries: new Map(), modifiedAt: Date.now() });
const newFile = () => ({ data: Buffer.alloc(0), size: 0, modifiedAt: Date.now() });
const isDirectory = (node) => node.entries !== undefined;

const root = newDirectory();
const handles = new Map(); // handle number -> file node; the node lives on while it is open
let nextHandle = 1;

function namesOf(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw new Failure('EINVAL', 'bad path');
  return path.split('/').filter((name) => name !== '');
}

// The node at path, or a failure: ENOENT when a name is missing, ENOTDIR when a file is in the way.
function lookup(path) {
  let node = root;
  for (const name of namesOf(path)) {
    if (!isDirectory(node)) throw new Failure('ENOTDIR', `not a directory in ${path}`);
    node = node.entries.get(name);
    if (node === undefined) throw new Failure('ENOENT', `no such file or directory: ${path}`);
  }
  return node;
}

// The directory that holds path's last name, and that name.
function parentOf(path) {
  const names = namesOf(path);
  if (names.length === 0) throw new Failure('EINVAL', 'the root has no parent');
  const name = names.pop();
  const parent = lookup(`/${names.join('/')}`);
  if (!isDirectory(parent)) throw new Failure('ENOTDIR', `not a directory: ${path}`);
  return { parent, name };
}

// The status record of readdir and getattr. Dates are text with milliseconds and Z.
function record(path, node) {
  return {
    path,
    name: path === '/' ? '/' : path.slice(path.lastIndexOf('/') + 1),
    isDirectory: isDirectory(node),
    size: isDirectory(node) ? 4096 : node.size,
    modifiedAt: new Date(node.modifiedAt).toISOString(),
  };
}

function openFile(handle) {
  const file = handles.get(handle);
  if (file === undefined) throw new Failure('EBADF', `unknown handle ${handle}`);
  return file;
}

// Writes bytes at offset; a gap between the old end and offset reads as zeros.
function writeAt(file, offset, bytes) {
  const end = offset + bytes.length;
  if (end > file.data.length) {
    const grown = Buffer.alloc(Math.max(end, 2 * file.data.length)); // zero-filled
    file.data.copy(grown, 0, 0, file.size);
    file.data = grown;
  }
  bytes.copy(file.data, offset);
  file.size = Math.max(file.size, end);
  file.modifiedAt = Date.now();
}

// One function per operation. Each returns the answer's members besides id and ok, or throws.
const operations = {
  ping: () => ({ result: { name: 'memory-helper' } }),
  // The counts are not used by vantufs; it asks after every fsync whether the helper answers.
  statfs: () => ({ result: { files: 0, directories: 0, bytes: 0 } }),
  getattr: ({ path }) => ({ result: record(path, lookup(path)) }),
  readdir({ path }) {
    const directory = lookup(path);
    if (!isDirectory(directory)) throw new Failure('ENOTDIR', `not a directory: ${path}`);
    const prefix = path === '/' ? '/' : `${path}/`;
    return { result: [...directory.entries].map(([name, node]) => record(prefix + name, node)) };
  },
  open({ path, flags }) {
    let file;
    try {
      file = lookup(path);
    } catch (error) {
      if (error.code !== 'ENOENT' || !flags.includes('create')) throw error;
      const { parent, name } = parentOf(path);
      file = newFile();
      parent.entries.set(name, file);
      parent.modifiedAt = Date.now();
    }
    if (isDirectory(file)) throw new Failure('EISDIR', `is a directory: ${path}`);
    if (flags.includes('truncate')) Object.assign(file, { data: Buffer.alloc(0), size: 0 });
    handles.set(nextHandle, file);
    return { result: { handle: nextHandle++ } };
  },
  // The bytes go at the top level of the answer, base64-encoded: fewer than length only at the end.
  read({ handle, offset, length }) {
    const file = openFile(handle);
    const end = Math.min(file.size, offset + length);
    return { dataBase64: file.data.subarray(Math.min(offset, end), end).toString('base64') };
  },
  write({ handle, offset, dataBase64 }) {
    writeAt(openFile(handle), offset, Buffer.from(dataBase64, 'base64'));
    return {};
  },
  // Nothing to push anywhere: memory is the store.
  flush({ handle }) {
    openFile(handle);
    return {};
  },
  release({ handle }) {
    if (!handles.delete(handle)) throw new Failure('EBADF', `unknown handle ${handle}`);
    return {};
  },
  mkdir({ path }) {
    const { parent, name } = parentOf(path);
    if (parent.entries.has(name)) throw new Failure('EEXIST', `file exists: ${path}`);
    parent.entries.set(name, newDirectory());
    parent.modifiedAt = Date.now();
    return {};
  },
  // Files and directories alike: vantufs sends unlink for rmdir too.
  unlink({ path }) {
    const { parent, name } = parentOf(path);
    const node = lookup(path);
    if (isDirectory(node) && node.entries.size > 0) {
      throw new Failure('ENOTEMPTY', `directory not empty: ${path}`);
    }
    parent.entries.delete(name);
    parent.modifiedAt = Date.now();
    return {};
  },
  // Replaces what is at newPath, the way rename(2) does.
  rename({ oldPath, newPath }) {
    const from = parentOf(oldPath);
    const node = lookup(oldPath);
    const to = parentOf(newPath);
    if (isDirectory(node) && `${newPath}/`.startsWith(`${oldPath}/`)) {
      if (newPath === oldPath) return {};
      throw new Failure('EINVAL', `cannot move ${oldPath} into itself`);
    }
    const replaced = to.parent.entries.get(to.name);
    if (replaced === node) return {};
    if (replaced !== undefined) {
      if (isDirectory(replaced) && !isDirectory(node)) throw new Failure('EISDIR', newPath);
      if (!isDirectory(replaced) && isDirectory(node)) throw new Failure('ENOTDIR', newPath);
      if (isDirectory(replaced) && replaced.entries.size > 0) {
        throw new Failure('ENOTEMPTY', newPath);
      }
    }
    from.parent.entries.delete(from.name);
    to.parent.entries.set(to.name, node);
    from.parent.modifiedAt = to.parent.modifiedAt = Date.now();
    return {};
  },
  // The base protocol shows fixed modes (0644, 0755), so there is nothing to keep.
  chmod({ path }) {
    lookup(path);
    return {};
  },
  utimes({ path, mtime }) {
    const time = Date.parse(mtime);
    if (Number.isNaN(time)) throw new Failure('EINVAL', `not a date: ${mtime}`);
    lookup(path).modifiedAt = time;
    return {};
  },
};

function answer(request) {
  if (!Object.hasOwn(operations, request.op)) {
    throw new Failure('ENOSYS', `operation not supported: ${request.op}`);
  }
  return operations[request.op](request);
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    console.error(`memory-helper: ignoring a line that is not JSON`);
    return;
  }
  let reply;
  try {
    reply = { id: request.id, ok: true, ...answer(request) };
  } catch (error) {
    const code = error instanceof Failure ? error.code : 'EIO';
    if (!(error instanceof Failure)) console.error(error.stack);
    reply = { id: request.id, ok: false, error: { code, message: `${code}: ${error.message}` } };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
// At the end of input readline closes, nothing is left to do, and node exits with status 0.
