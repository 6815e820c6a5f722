#!/usr/bin/env node
'use strict';
// An example helper: a tar archive served read-only. VANTU_REPO_ROOT names the archive (an
// uncompressed .tar file); its files, directories, symbolic links and hard links are shown on the
// mount, and every change is refused with EROFS. Like the memory helper beside it, it is meant to
// be read and copied (docs/helper-protocol.md describes every request). Check it with:
//   vantufs check-helper --read-only --repo-root ARCHIVE.tar helpers/examples/tar-helper.js
//
// It offers three extensions: "mode" and "owner" (records carry the archive's permission bits,
// uid and gid) and "symlink" (links are shown as links, and "readlink" gives their targets).
const fs = require('node:fs');
const readline = require('node:readline');

class Failure extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const archivePath = process.env.VANTU_REPO_ROOT;
if (!archivePath) {
  console.error('tar-helper: VANTU_REPO_ROOT is not set');
  process.exit(1);
}
const archive = fs.openSync(archivePath, 'r');
const archiveTime = fs.fstatSync(archive).mtimeMs;

// A node: {isDirectory, isLink, size, mode, uid, gid, modifiedAt (ms), and dataOffset for a file,
// target for a link, entries (Map of name to node) for a directory}.
const newDirectory = () => ({
  isDirectory: true,
  entries: new Map(),
  mode: 0o755,
  uid: 0,
  gid: 0,
  modifiedAt: archiveTime,
});
const root = newDirectory();

// A header field: text up to its first NUL, or an octal number (a leading 0x80 byte marks a
// base-256 number, which tar writes for sizes of 8 GiB and more).
const text = (block, start, length) => {
  const field = block.subarray(start, start + length);
  const end = field.indexOf(0);
  return field.subarray(0, end < 0 ? length : end).toString('utf8');
};
const number = (block, start, length) => {
  if (block[start] & 0x80) {
    let value = block[start] & 0x7f;
    for (let i = start + 1; i < start + length; i += 1) value = value * 256 + block[i];
    return value;
  }
  return parseInt(text(block, start, length).trim() || '0', 8);
};

// pax extended headers: records of "LENGTH key=value\n".
function paxRecords(data) {
  const records = {};
  let at = 0;
  while (at < data.length) {
    const space = data.indexOf(0x20, at);
    const length = parseInt(data.subarray(at, space).toString(), 10);
    if (space < 0 || !(length > 0)) break;
    const record = data.subarray(space + 1, at + length - 1).toString('utf8');
    const equals = record.indexOf('=');
    records[record.slice(0, equals)] = record.slice(equals + 1);
    at += length;
  }
  return records;
}

// The names of a path in the archive ("./a/b/" is a, b); undefined for one that leaves the root.
function namesOf(name) {
  const names = name.split('/').filter((part) => part !== '' && part !== '.');
  return names.includes('..') ? undefined : names;
}

// The directory holding `names`' last name, made as needed (archives need not list parents).
function parentFor(names) {
  let directory = root;
  for (const name of names.slice(0, -1)) {
    let next = directory.entries.get(name);
    if (next === undefined || !next.isDirectory) {
      next = newDirectory();
      directory.entries.set(name, next);
    }
    directory = next;
  }
  return directory;
}

// Reads every header once, at start; file data is read from the archive when asked for.
function load() {
  const header = Buffer.alloc(512);
  const hardLinks = [];
  let offset = 0;
  let longName;
  let longLink;
  let pax = {};
  while (fs.readSync(archive, header, 0, 512, offset) === 512 && header[0] !== 0) {
    const type = String.fromCharCode(header[156] || 0x30);
    const meta = 'LKxg'.includes(type); // about the entry after it
    // A pax size stands for one too large for the header (8 GiB and more).
    const size = !meta && pax.size !== undefined ? Number(pax.size) : number(header, 124, 12);
    const dataOffset = offset + 512;
    offset = dataOffset + Math.ceil(size / 512) * 512;
    const data = () => {
      const bytes = Buffer.alloc(size);
      fs.readSync(archive, bytes, 0, size, dataOffset);
      return bytes;
    };
    if (type === 'L') longName = text(data(), 0, size);
    else if (type === 'K') longLink = text(data(), 0, size);
    else if (type === 'x') pax = paxRecords(data());
    if (meta) continue;

    const prefix = header.subarray(257, 262).toString() === 'ustar' ? text(header, 345, 155) : '';
    const name = pax.path ?? longName ?? (prefix ? `${prefix}/` : '') + text(header, 0, 100);
    const target = pax.linkpath ?? longLink ?? text(header, 157, 100);
    const node = {
      isDirectory: type === '5',
      isLink: type === '2',
      size: type === '0' || type === '7' ? size : 0,
      mode: number(header, 100, 8) & 0o7777,
      uid: number(header, 108, 8),
      gid: number(header, 116, 8),
      modifiedAt: (pax.mtime !== undefined ? Number(pax.mtime) : number(header, 136, 12)) * 1000,
      dataOffset,
    };
    longName = longLink = undefined;
    pax = {};
    const names = namesOf(name);
    // Files ('0', and '7' contiguous), hard links, symbolic links, directories; no devices.
    if (names === undefined || !'01257'.includes(type)) {
      console.error(`tar-helper: skipping ${JSON.stringify(name)} (type ${type})`);
      continue;
    }
    if (names.length === 0) {
      if (node.isDirectory) Object.assign(root, { ...node, entries: root.entries });
      continue;
    }
    const parent = parentFor(names);
    const last = names[names.length - 1];
    const replaced = parent.entries.get(last);
    if (node.isDirectory) node.entries = replaced?.isDirectory ? replaced.entries : new Map();
    if (node.isLink) Object.assign(node, { target, size: Buffer.byteLength(target) });
    if (type === '1') hardLinks.push({ node, target });
    parent.entries.set(last, node);
  }
  // A hard link is one more name of a file the archive holds before it.
  for (const { node, target } of hardLinks) {
    const names = namesOf(target);
    let file;
    try {
      if (names !== undefined) file = lookup(`/${names.join('/')}`);
    } catch {
      // A link to a name the archive lacks stays an empty file.
    }
    if (file !== undefined && !file.isDirectory && !file.isLink) {
      Object.assign(node, { size: file.size, dataOffset: file.dataOffset });
    }
  }
}

function lookup(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) throw new Failure('EINVAL', 'bad path');
  let node = root;
  for (const name of path.split('/').filter((part) => part !== '')) {
    if (!node.isDirectory) throw new Failure('ENOTDIR', `not a directory in ${path}`);
    node = node.entries.get(name);
    if (node === undefined) throw new Failure('ENOENT', `no such file or directory: ${path}`);
  }
  return node;
}

function record(path, node) {
  const item = {
    path,
    name: path === '/' ? '/' : path.slice(path.lastIndexOf('/') + 1),
    isDirectory: node.isDirectory,
    size: node.isDirectory ? 4096 : node.size,
    modifiedAt: new Date(node.modifiedAt).toISOString(),
    mode: node.mode,
    uid: node.uid,
    gid: node.gid,
  };
  if (node.isLink) item.type = 'symlink';
  return item;
}

const handles = new Map(); // handle number -> file node
let nextHandle = 1;
const readOnly = () => {
  throw new Failure('EROFS', 'the archive is served read-only');
};

const operations = {
  ping: () => ({
    result: { name: 'tar-helper', extensions: ['mode', 'symlink', 'owner'] },
  }),
  statfs: () => ({ result: { files: 0, directories: 0, bytes: 0 } }),
  getattr: ({ path }) => ({ result: record(path, lookup(path)) }),
  readdir({ path }) {
    const directory = lookup(path);
    if (!directory.isDirectory) throw new Failure('ENOTDIR', `not a directory: ${path}`);
    const prefix = path === '/' ? '/' : `${path}/`;
    return { result: [...directory.entries].map(([name, node]) => record(prefix + name, node)) };
  },
  open({ path, flags }) {
    if (!Array.isArray(flags) || flags.some((flag) => flag !== 'read')) readOnly();
    const file = lookup(path);
    if (file.isDirectory) throw new Failure('EISDIR', `is a directory: ${path}`);
    handles.set(nextHandle, file);
    return { result: { handle: nextHandle++ } };
  },
  read({ handle, offset, length }) {
    const file = handles.get(handle);
    if (file === undefined) throw new Failure('EBADF', `unknown handle ${handle}`);
    const count = Math.max(0, Math.min(length, file.size - offset));
    const bytes = Buffer.alloc(count);
    fs.readSync(archive, bytes, 0, count, file.dataOffset + offset);
    return { dataBase64: bytes.toString('base64') };
  },
  flush: () => ({}),
  release({ handle }) {
    if (!handles.delete(handle)) throw new Failure('EBADF', `unknown handle ${handle}`);
    return {};
  },
  readlink({ path }) {
    const node = lookup(path);
    if (!node.isLink) throw new Failure('EINVAL', `not a link: ${path}`);
    return { result: { target: node.target } };
  },
};
for (const op of ['write', 'mkdir', 'unlink', 'rename', 'chmod', 'utimes', 'symlink', 'chown']) {
  operations[op] = readOnly;
}

load();
readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    console.error('tar-helper: ignoring a line that is not JSON');
    return;
  }
  let reply;
  try {
    if (!Object.hasOwn(operations, request.op)) {
      throw new Failure('ENOSYS', `operation not supported: ${request.op}`);
    }
    reply = { id: request.id, ok: true, ...operations[request.op](request) };
  } catch (error) {
    const code = error instanceof Failure ? error.code : 'EIO';
    if (!(error instanceof Failure)) console.error(error.stack);
    reply = { id: request.id, ok: false, error: { code, message: `${code}: ${error.message}` } };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
