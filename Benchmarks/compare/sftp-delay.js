#!/usr/bin/env node
'use strict';
// Runs an sftp server and stands between it and sshfs (this process's standard input and output)
// for compare.sh, passing every sftp message each way VANTU_DELAY_MS milliseconds (default 1)
// after its last byte came. Messages keep their order and are never held behind one another, so
// sshfs's pipelined requests stay in flight together as over a link with that latency.
//   node sftp-delay.js SFTP_SERVER
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { delayedSender } = require('./delay-queue');

const server = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const delayMs = Number(process.env.VANTU_DELAY_MS ?? 1);

// Splits an sftp byte stream into its messages (a 4-byte big-endian length, then that many bytes)
// and hands each on, whole, to `send`.
function messages(send) {
  let pending = Buffer.alloc(0);
  return (chunk) => {
    const arrived = performance.now();
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    let start = 0;
    while (pending.length - start >= 4) {
      const end = start + 4 + pending.readUInt32BE(start);
      if (end > pending.length) break;
      send(pending.subarray(start, end), arrived);
      start = end;
    }
    pending = pending.subarray(start);
  };
}

const toServer = delayedSender((bytes) => server.stdin.write(bytes), delayMs);
const toClient = delayedSender((bytes) => process.stdout.write(bytes), delayMs);
process.stdin.on('data', messages(toServer));
process.stdin.on('end', () => setTimeout(() => server.stdin.end(), delayMs + 1));
server.stdin.on('error', () => {});
server.stdout.on('data', messages(toClient));
server.on('exit', (code) => {
  setTimeout(() => process.exit(code ?? 1), delayMs + 5);
});
process.on('SIGTERM', () => server.kill('SIGTERM'));
