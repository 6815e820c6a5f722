#!/usr/bin/env node
'use strict';
// A helper that serves one directory, /big, holding VANTU_LISTING_SIZE files (default 1,000,000)
// named f0000000, f0000001, ..., for measuring what a large listing costs the daemon. Nothing else
// exists; every other request fails with ENOENT. The listing is built once and sent as is.
const readline = require('readline');

const count = Number(process.env.VANTU_LISTING_SIZE || 1000000);
const modifiedAt = '2025-01-02T03:04:05.678Z';
let listing = null;

function status(path, isDirectory) {
  const name = path === '/' ? '/' : path.slice(path.lastIndexOf('/') + 1);
  return { path, name, isDirectory, size: isDirectory ? 0 : 4096, modifiedAt };
}

function listingJSON() {
  if (listing === null) {
    const parts = [];
    for (let i = 0; i < count; i++) {
      parts.push(JSON.stringify(status(`/big/f${String(i).padStart(7, '0')}`, false)));
    }
    listing = `[${parts.join(',')}]`;
  }
  return listing;
}

const out = process.stdout;
readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
  const request = JSON.parse(line);
  const id = JSON.stringify(request.id);
  const ok = (result) => out.write(`{"id":${id},"ok":true,"result":${result}}\n`);
  const missing = () =>
    out.write(`{"id":${id},"ok":false,"error":{"message":"no such item","code":"ENOENT"}}\n`);
  const path = request.path;
  if (request.op === 'ping' || request.op === 'statfs') ok('{}');
  else if (request.op === 'getattr' && (path === '/' || path === '/big')) {
    ok(JSON.stringify(status(path, true)));
  } else if (request.op === 'getattr' && /^\/big\/f\d{7}$/.test(path)) {
    ok(JSON.stringify(status(path, false)));
  } else if (request.op === 'readdir' && path === '/') ok(JSON.stringify([status('/big', true)]));
  else if (request.op === 'readdir' && path === '/big') ok(listingJSON());
  else missing();
});
