// A test helper that answers every request but "hang" with its pid and keeps running after its
// input ends, until it is killed.
'use strict';
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const request = JSON.parse(pending.slice(0, newline));
    pending = pending.slice(newline + 1);
    if (request.op === 'hang') continue;
    process.stdout.write(
      JSON.stringify({ id: request.id, ok: true, result: { pid: process.pid } }) + '\n',
    );
  }
});
process.stdin.on('end', () => {});
setInterval(() => {}, 1000);
