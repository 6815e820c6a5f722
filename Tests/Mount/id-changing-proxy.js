'use strict';
// Stands between vantufs and the reference helper (VANTU_TEST_REAL_HELPER) and passes every byte
// through both ways, "binary-data" included, except that the id of the first answer to a read is
// changed to one never sent. The raw bytes after that answer are the file's own content.
const { spawn } = require('node:child_process');
const path = require('node:path');

const helper = spawn(process.execPath, [path.resolve(process.env.VANTU_TEST_REAL_HELPER)], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
process.stdin.pipe(helper.stdin);
helper.on('exit', (code) => process.exit(code ?? 1));

let pending = Buffer.alloc(0);
let rawLeft = 0;  // raw bytes of the last answer still to pass through
let changed = false;
helper.stdout.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length > 0) {
    if (rawLeft > 0) {
      const take = Math.min(rawLeft, pending.length);
      process.stdout.write(pending.subarray(0, take));
      pending = pending.subarray(take);
      rawLeft -= take;
      continue;
    }
    const newline = pending.indexOf(0x0a);
    if (newline < 0) return;
    let line = pending.subarray(0, newline).toString('utf8');
    pending = pending.subarray(newline + 1);
    const answer = JSON.parse(line);
    if (Number.isInteger(answer.dataLength)) rawLeft = answer.dataLength;
    if (!changed && (answer.dataLength !== undefined || answer.dataBase64 !== undefined)) {
      changed = true;
      line = JSON.stringify({ ...answer, id: '999999' });
    }
    process.stdout.write(line + '\n');
  }
});
