// A test helper that offers "concurrent" and answers each request when it is done, in any order:
// a getattr of a path under /slow/ waits as many milliseconds as the path's last piece says
// (/slow/800) before its answer; everything else is answered at once. It exits when its input
// ends, once the answers still due have gone out.
'use strict';

const readline = require('readline');

function status(path) {
  return {
    path,
    name: path.split('/').pop() || '/',
    isDirectory: false,
    size: 0,
    modifiedAt: '2026-01-01T00:00:00.000Z',
  };
}

function answer(request) {
  switch (request.op) {
    case 'ping':
      return {
        id: request.id,
        ok: true,
        result: { name: 'concurrent-helper', extensions: ['concurrent'], concurrency: 8 },
      };
    case 'getattr':
      return { id: request.id, ok: true, result: status(request.path) };
    default:
      return { id: request.id, ok: false, error: { code: 'ENOSYS', message: 'no ' + request.op } };
  }
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const request = JSON.parse(line);
  const slow = typeof request.path === 'string' && request.path.startsWith('/slow/');
  const send = () => process.stdout.write(JSON.stringify(answer(request)) + '\n');
  if (slow) {
    setTimeout(send, Number(request.path.slice('/slow/'.length)));
  } else {
    send();
  }
});
