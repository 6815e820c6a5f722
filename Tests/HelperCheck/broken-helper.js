#!/usr/bin/env node
'use strict';
// A helper with one deliberate fault, for the tests of vantufs check-helper: it passes every line
// between its input and the example memory helper, and breaks what VANTU_BROKEN_FAULT names:
//   forget-id        answers carry no "id"
//   number-id        answers carry the id as a number
//   stray-line       a log line on standard output before the first getattr answer
//   read-in-result   read answers carry the bytes inside "result"
//   lower-case-code  error codes in lower case ("enoent")
//   never-exits      keeps running at the end of its input
//   exit-status      exits with status 3 at the end of its input
//   hangs            stops answering after the tenth request
//   double-answer    answers every mkdir twice
//   ascii-names      names in records with every byte outside printable ASCII as "?"
//   link-as-file     records leave out "type" (wraps the reference helper, which has links)
//   chown-absent-zero  a chown's id left out is sent on as 0 (wraps the reference helper)
//   utimes-drops-atime utimes loses its "atime" (wraps the reference helper)
//   setxattr-no-flags  setxattr loses its "create" and "replace" (wraps the reference helper)
//   ctime-is-mtime   records show the modification time as the change time (wraps the reference
//                    helper)
//   short-read       every read of more than one byte answers one byte fewer (wraps the tar helper)
//   listing-sizes    listings show every item's size as 0 (wraps the tar helper)
//   changes-eacces   changes refused with EACCES in place of EROFS (wraps the tar helper)
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const fault = process.env.VANTU_BROKEN_FAULT ?? '';
const helpers = path.join(__dirname, '..', '..', 'helpers');
const wrapsReference = [
  'link-as-file',
  'chown-absent-zero',
  'utimes-drops-atime',
  'setxattr-no-flags',
  'ctime-is-mtime',
];
const wrapsTar = ['short-read', 'changes-eacces', 'listing-sizes'];
const wrapped = wrapsReference.includes(fault)
  ? path.join(helpers, 'directory-helper.js')
  : wrapsTar.includes(fault)
    ? path.join(helpers, 'examples', 'tar-helper.js')
    : path.join(helpers, 'examples', 'memory-helper.js');
// Lines pass through here whole, so the reference helper is kept from offering "binary-data",
// whose raw bytes are not lines, and from "shared-descriptors", whose descriptors are its own,
// not this process's.
const { implemented } = require(path.join(helpers, 'lib', 'offered-extensions.js'));
const child = spawn(process.execPath, [wrapped], {
  env: {
    ...process.env,
    VANTU_HELPER_EXTENSIONS: implemented
      .filter((name) => name !== 'binary-data' && name !== 'shared-descriptors')
      .join(','),
  },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const operations = new Map(); // request id -> op
let requests = 0;
let strayWritten = false;

readline
  .createInterface({ input: process.stdin, crlfDelay: Infinity })
  .on('line', (line) => {
    requests += 1;
    if (fault === 'hangs' && requests > 10) return;
    const request = JSON.parse(line);
    operations.set(request.id, request.op);
    child.stdin.write(`${JSON.stringify(brokenRequest(request))}\n`);
  })
  .on('close', () => {
    if (fault === 'never-exits') {
      setInterval(() => {}, 1000);
      return;
    }
    child.stdin.end();
  });

function brokenRequest(request) {
  if (fault === 'chown-absent-zero' && request.op === 'chown') {
    request.uid ??= 0;
    request.gid ??= 0;
  }
  if (fault === 'utimes-drops-atime' && request.op === 'utimes') delete request.atime;
  if (fault === 'setxattr-no-flags' && request.op === 'setxattr') request.flags = [];
  return request;
}

function broken(answer) {
  const op = operations.get(answer.id);
  const lines = [];
  if (fault === 'stray-line' && op === 'getattr' && !strayWritten) {
    strayWritten = true;
    lines.push('looking up a path');
  }
  if (fault === 'forget-id') delete answer.id;
  if (fault === 'number-id') answer.id = Number(answer.id);
  if (fault === 'read-in-result' && op === 'read') {
    answer.result = { dataBase64: answer.dataBase64 };
    delete answer.dataBase64;
  }
  if (fault === 'short-read' && op === 'read') {
    const bytes = Buffer.from(answer.dataBase64, 'base64');
    if (bytes.length > 1) answer.dataBase64 = bytes.subarray(1).toString('base64');
  }
  if (fault === 'changes-eacces' && answer.error?.code === 'EROFS') answer.error.code = 'EACCES';
  if (fault === 'lower-case-code' && answer.error)
    answer.error.code = answer.error.code.toLowerCase();
  if (fault === 'ascii-names' && answer.result) {
    for (const record of [answer.result].flat()) {
      if (typeof record.name === 'string') record.name = record.name.replace(/[^ -~]/gu, '?');
    }
  }
  if (fault === 'listing-sizes' && op === 'readdir' && Array.isArray(answer.result)) {
    for (const record of answer.result) record.size = 0;
  }
  if (fault === 'ctime-is-mtime' && answer.result) {
    for (const record of [answer.result].flat()) {
      if (record.changedAt !== undefined) record.changedAt = record.modifiedAt;
    }
  }
  if (fault === 'link-as-file' && answer.result) {
    for (const record of [answer.result].flat()) delete record.type;
  }
  lines.push(JSON.stringify(answer));
  if (fault === 'double-answer' && op === 'mkdir') lines.push(JSON.stringify(answer));
  return lines.map((text) => `${text}\n`).join('');
}

readline
  .createInterface({ input: child.stdout, crlfDelay: Infinity })
  .on('line', (line) => process.stdout.write(broken(JSON.parse(line))));
child.on('exit', (code) => {
  process.exitCode = fault === 'exit-status' ? 3 : code;
});
