// A helper that refuses every request with code "EACCES" and stays until its input ends.
'use strict';
const readline = require('readline');

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  const error = { message: 'test helper refuses access', code: 'EACCES' };
  process.stdout.write(JSON.stringify({ id: request.id, ok: false, error }) + '\n');
});
