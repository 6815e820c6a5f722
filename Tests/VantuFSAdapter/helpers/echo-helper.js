// A test helper that answers in the protocol and reports on itself: ping gives its pid, argv and
// environment; echo returns the request; read returns a byte pattern; write reports what it got;
// hang never answers. It exits when its input ends.
'use strict';

const fs = require('fs');

function pattern(offset, length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i++) bytes[i] = ((offset + i) * 7) % 251;
  return bytes;
}

function answer(request) {
  switch (request.op) {
    case 'ping': {
      const fds = fs.readdirSync('/proc/self/fd').map((fd) => {
        try {
          return { fd: Number(fd), target: fs.readlinkSync('/proc/self/fd/' + fd) };
        } catch (error) {
          return { fd: Number(fd), target: '' };
        }
      });
      return {
        id: request.id,
        ok: true,
        result: { pid: process.pid, argv: process.argv.slice(1), env: process.env, fds },
      };
    }
    case 'echo':
      return { id: request.id, ok: true, result: request };
    case 'read':
      return {
        id: request.id,
        ok: true,
        dataBase64: pattern(request.offset, request.length).toString('base64'),
      };
    case 'write': {
      const data = Buffer.from(request.dataBase64, 'base64');
      const expected = pattern(request.offset, data.length);
      return {
        id: request.id,
        ok: true,
        result: { length: data.length, matches: data.equals(expected) },
      };
    }
    case 'hang':
      return null;
    default:
      return {
        id: request.id,
        ok: false,
        error: { code: 'EINVAL', message: 'unknown op ' + request.op },
      };
  }
}

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    const response = answer(JSON.parse(line));
    if (response) process.stdout.write(JSON.stringify(response) + '\n');
  }
});
process.stdin.on('end', () => process.exit(0));
