// The benchmarks' helper: answers ping, read (a fixed block of the asked length) and write (the
// data decoded and dropped) as fast as Node allows, so the client's own cost shows.
'use strict';

const blocks = new Map();
function blockBase64(length) {
  let text = blocks.get(length);
  if (text === undefined) {
    const bytes = Buffer.alloc(length);
    for (let i = 0; i < length; i++) bytes[i] = (i * 7) % 251;
    text = bytes.toString('base64');
    blocks.set(length, text);
  }
  return text;
}

function answer(request) {
  switch (request.op) {
    case 'ping':
      return JSON.stringify({ id: request.id, ok: true });
    case 'read':
      return '{"id":' + JSON.stringify(request.id) + ',"ok":true,"dataBase64":"' +
             blockBase64(request.length) + '"}';
    case 'write':
      Buffer.from(request.dataBase64, 'base64');
      return JSON.stringify({ id: request.id, ok: true });
    default:
      return JSON.stringify({ id: request.id, ok: false, error: { code: 'EINVAL', message: 'unknown op' } });
  }
}

// Chunks are kept apart until a newline arrives, and only each new chunk is searched, so a long
// line costs one join rather than a rescan per chunk.
let chunks = [];
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  let start = 0;
  let newline;
  while ((newline = chunk.indexOf('\n', start)) >= 0) {
    chunks.push(chunk.slice(start, newline));
    const line = chunks.join('');
    chunks = [];
    process.stdout.write(answer(JSON.parse(line)) + '\n');
    start = newline + 1;
  }
  if (start < chunk.length) chunks.push(chunk.slice(start));
});
process.stdin.on('end', () => process.exit(0));
