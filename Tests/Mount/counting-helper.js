#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper and appends the op of every request to the
// file named by VANTU_TEST_OP_LOG, so a test can count what reached the helper. Answers pass
// straight through: the real helper writes to this process's standard output.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const realHelper = process.env.VANTU_TEST_REAL_HELPER;
const opLog = fs.openSync(process.env.VANTU_TEST_OP_LOG, 'a');
// With VANTU_TEST_PATH_LOG, also "<op> <path>" a line ("-" for requests on a handle).
const pathLog = process.env.VANTU_TEST_PATH_LOG
  ? fs.openSync(process.env.VANTU_TEST_PATH_LOG, 'a')
  : undefined;
const helper = spawn(process.execPath, [path.resolve(realHelper)], {
  stdio: ['pipe', 'inherit', 'inherit'],
});

let pending = '';
process.stdin.on('data', (chunk) => {
  helper.stdin.write(chunk);
  pending += chunk.toString('latin1');
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    const op = /"op":"([a-z]+)"/.exec(line);
    if (op) fs.writeSync(opLog, `${op[1]}\n`);
    const requestPath = /"path":("(?:[^"\\]|\\.)*")/.exec(line);
    if (op && pathLog !== undefined) {
      fs.writeSync(pathLog, `${op[1]} ${requestPath ? JSON.parse(requestPath[1]) : '-'}\n`);
    }
  }
});
process.stdin.on('end', () => helper.stdin.end());
helper.on('exit', (code) => process.exit(code ?? 1));
