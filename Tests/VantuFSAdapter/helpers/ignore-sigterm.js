// A test helper that answers ping with its pid, keeps running after its input ends and ignores
// SIGTERM, so that only SIGKILL ends it.
'use strict';
process.on('SIGTERM', () => {});
let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const request = JSON.parse(pending.slice(0, newline));
    pending = pending.slice(newline + 1);
    process.stdout.write(
      JSON.stringify({ id: request.id, ok: true, result: { pid: process.pid } }) + '\n',
    );
  }
});
process.stdin.on('end', () => {});
setInterval(() => {}, 1000);
