// The benchmarks' helper: answers ping, read (a fixed block of the asked length) and write (the
// data decoded and dropped) as fast as Node allows, so the client's own cost shows. It reads and
// writes through the reference helper's line channel (synchronous descriptors, the short spin for
// the next request), so the pipe round trip measured is the one a mount has. Reads asked with
// "binary" answer raw bytes, and writes with "dataLength" carry them, as with "binary-data".
'use strict';

const path = require('node:path');
const { readLines, LineWriter } = require(
  path.join(__dirname, '..', 'helpers', 'lib', 'line-channel.js'),
);

const blocks = new Map();
function block(length) {
  let bytes = blocks.get(length);
  if (bytes === undefined) {
    bytes = Buffer.alloc(length);
    for (let i = 0; i < length; i++) bytes[i] = (i * 7) % 251;
    blocks.set(length, bytes);
  }
  return bytes;
}
const base64Blocks = new Map();
function blockBase64(length) {
  let text = base64Blocks.get(length);
  if (text === undefined) {
    text = block(length).toString('base64');
    base64Blocks.set(length, text);
  }
  return text;
}

const writer = new LineWriter(1);
const spin =
  process.env.BENCH_SPIN_NS === undefined ? undefined : BigInt(process.env.BENCH_SPIN_NS);
readLines(
  0,
  (buffer, start, end, reader) => {
    const request = JSON.parse(buffer.latin1Slice(start, end));
    const id = JSON.stringify(request.id);
    switch (request.op) {
      case 'ping':
        writer.write(`{"id":${id},"ok":true}\n`);
        break;
      case 'read':
        if (request.binary) {
          writer.writeWithBytes(
            `{"id":${id},"ok":true,"dataLength":${request.length}}\n`,
            block(request.length),
          );
        } else {
          writer.write(`{"id":${id},"ok":true,"dataBase64":"`, blockBase64(request.length), '"}\n');
        }
        break;
      case 'write':
        if (request.dataLength !== undefined) reader.readBytes(request.dataLength);
        else Buffer.from(request.dataBase64, 'base64');
        writer.write(`{"id":${id},"ok":true}\n`);
        break;
      default:
        writer.write(`{"id":${id},"ok":false,"error":{"code":"EINVAL","message":"unknown op"}}\n`);
    }
  },
  undefined,
  spin,
);
