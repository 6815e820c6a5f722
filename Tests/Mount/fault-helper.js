#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper (VANTU_TEST_REAL_HELPER) and fails chosen
// requests with chosen codes, picked by the last component of the request's path:
//   "E<WORD>"       getattr fails with code "E<WORD>" (the item need not exist);
//   "<op>=<CODE>"   the request <op> fails with code <CODE>; every other request goes through.
// A request on a handle (read, write, flush, release) counts as one on the path opened for it.
// Everything else goes through to the real helper, whose answers are passed on line by line.
const { startRealHelper, lines } = require('./helper-proxy');

const helper = startRealHelper();

const openingPaths = new Map(); // request id of an open passed on -> its path
const handlePaths = new Map(); // handle the real helper gave -> the path it was opened for

function answer(line) {
  process.stdout.write(`${line}\n`);
}

function noteHandle(line) {
  let response;
  try {
    response = JSON.parse(line);
  } catch {
    return;
  }
  const opened = openingPaths.get(response.id);
  openingPaths.delete(response.id);
  if (opened !== undefined && response.ok && response.result) {
    handlePaths.set(response.result.handle, opened);
  }
}

// The code to fail a request with, or undefined to pass it on.
function faultOf(request) {
  const target = request.path ?? handlePaths.get(request.handle);
  if (typeof target !== 'string') return undefined;
  const last = target.slice(target.lastIndexOf('/') + 1);
  if (request.op === 'getattr' && /^E/.test(last)) return last;
  const rule = /^([a-z]+)=(.+)$/.exec(last);
  if (rule && rule[1] === request.op) return rule[2];
  return undefined;
}

lines(helper.stdout, (line) => {
  noteHandle(line);
  answer(line);
});
lines(process.stdin, (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    helper.stdin.write(`${line}\n`);
    return;
  }
  const code = faultOf(request);
  if (code === undefined) {
    if (request.op === 'open') openingPaths.set(request.id, request.path);
    helper.stdin.write(`${line}\n`);
    return;
  }
  const error = { code, message: `${code}: injected for ${request.op}` };
  answer(JSON.stringify({ id: request.id, ok: false, error }));
});
process.stdin.on('end', () => helper.stdin.end());
helper.on('exit', (code) => process.exit(code ?? 1));
