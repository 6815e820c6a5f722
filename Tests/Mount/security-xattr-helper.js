#!/usr/bin/env node
'use strict';
// Stands in front of the reference helper (VANTU_TEST_REAL_HELPER) and serves the "security."
// attributes itself, in memory, which the reference helper refuses: so that a test can see what
// the mount does with a file's capabilities. Every other request passes through. The real helper
// must not offer "concurrent" or "binary-data" (VANTU_HELPER_EXTENSIONS): its answers then come
// one at a time, as lines, and this helper's own answers never fall between them.
const { spawn } = require('node:child_process');
const path = require('node:path');

const helper = spawn(process.execPath, [path.resolve(process.env.VANTU_TEST_REAL_HELPER)], {
  stdio: ['pipe', 'inherit', 'inherit'],
});
const values = new Map(); // "path\0name" -> valueBase64

function answer(request) {
  const key = `${request.path}\0${request.name}`;
  const ok = (result) => ({ id: request.id, ok: true, result });
  const missing = {
    id: request.id,
    ok: false,
    error: { code: 'ENODATA', message: 'no such attribute' },
  };
  switch (request.op) {
    case 'getxattr':
      return values.has(key) ? ok({ valueBase64: values.get(key) }) : missing;
    case 'setxattr':
      values.set(key, request.valueBase64);
      return ok({});
    default: // removexattr
      if (!values.delete(key)) return missing;
      return ok({});
  }
}

let pending = '';
process.stdin.on('data', (chunk) => {
  pending += chunk.toString('utf8');
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, newline + 1);
    pending = pending.slice(newline + 1);
    const request = JSON.parse(line);
    if (/^(get|set|remove)xattr$/.test(request.op) && request.name.startsWith('security.')) {
      process.stdout.write(`${JSON.stringify(answer(request))}\n`);
    } else {
      helper.stdin.write(line);
    }
  }
});
process.stdin.on('end', () => helper.stdin.end());
helper.on('exit', (code) => process.exit(code ?? 1));
