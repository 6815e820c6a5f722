#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper for compare.sh and delays the helper's answers:
// every answer by VANTU_DELAY_MS (a fraction allowed), each on its own from the moment it came,
// so that any number of answers can be on their way at once; and the answers to reads of one file
// by VANTU_DELAY_SLOW_MS more. Requests pass at once and unchanged, answers unchanged but late.
//
// Environment:
//   VANTU_DELAY_REAL_HELPER  the helper to run (a Node script)
//   VANTU_DELAY_MS           delay of every answer in milliseconds (default 0)
//   VANTU_DELAY_SLOW_PATH    a helper path ("/slow.bin"): reads of handles opened on it are slow
//   VANTU_DELAY_SLOW_MS      the extra delay of those reads (default 2000)
//   VANTU_DELAY_HELD_FILE    a file that exists while a slow answer is held here
//
// Lines are found the way vantufs finds them: a line whose "dataLength" is a count is followed by
// that many raw bytes (a write request, a binary read answer), which pass with it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { delayedSender } = require('./delay-queue');

const realHelper = process.env.VANTU_DELAY_REAL_HELPER;
if (!realHelper) {
  process.stderr.write('delay-proxy: VANTU_DELAY_REAL_HELPER names no helper\n');
  process.exit(2);
}
const delayMs = Number(process.env.VANTU_DELAY_MS || 0);
const slowPath = process.env.VANTU_DELAY_SLOW_PATH || '';
const slowMs = Number(process.env.VANTU_DELAY_SLOW_MS || 2000);
const heldFile = process.env.VANTU_DELAY_HELD_FILE || '';

const helper = spawn(process.execPath, [path.resolve(realHelper)], {
  stdio: ['pipe', 'pipe', 'inherit'],
});

// Splits a byte stream into messages: one line with the raw bytes its "dataLength" announces.
// `take(head, message)` gets the line's first bytes as text and the whole message.
function framer(take) {
  let parts = [];
  let partsLength = 0;
  let rawLeft = 0; // raw bytes of the current message still to come
  let head = '';
  const finish = () => {
    const message = parts.length === 1 ? parts[0] : Buffer.concat(parts, partsLength);
    parts = [];
    partsLength = 0;
    take(head, message);
  };
  return (chunk) => {
    let start = 0;
    while (start < chunk.length) {
      if (rawLeft > 0) {
        const passed = Math.min(rawLeft, chunk.length - start);
        parts.push(chunk.subarray(start, start + passed));
        partsLength += passed;
        start += passed;
        rawLeft -= passed;
        if (rawLeft === 0) finish();
        continue;
      }
      const newline = chunk.indexOf(0x0a, start);
      if (newline < 0) {
        parts.push(Buffer.from(chunk.subarray(start)));
        partsLength += chunk.length - start;
        return;
      }
      parts.push(chunk.subarray(start, newline + 1));
      partsLength += newline + 1 - start;
      start = newline + 1;
      const line = parts.length === 1 ? parts[0] : Buffer.concat(parts, partsLength);
      parts = [line];
      head = line.toString('latin1', 0, Math.min(line.length, 512));
      const announced = /"dataLength":(\d+)[,}]/.exec(head);
      rawLeft = announced ? Number(announced[1]) : 0;
      if (rawLeft === 0) finish();
    }
  };
}

const idOf = (head) => /"id":"(\d+)"/.exec(head)?.[1];
const slowOpens = new Set(); // ids of opens of the slow path
const slowHandles = new Set();
const slowReads = new Set(); // ids of reads of slow handles
let held = 0;
// vantufs writes '/' in strings as '\/'; a helper may not.
const slowPathTexts = [
  JSON.stringify(slowPath),
  JSON.stringify(slowPath).replaceAll('/', '\\/'),
].map((text) => `"path":${text}`);

function requestSeen(head) {
  if (!slowPath) return;
  const op = /"op":"([a-z]+)"/.exec(head)?.[1];
  const id = idOf(head);
  if (op === 'open' && slowPathTexts.some((text) => head.includes(text))) slowOpens.add(id);
  const handle = /"handle":(\d+)/.exec(head)?.[1];
  if (op === 'read' && slowHandles.has(handle)) slowReads.add(id);
  if (op === 'release') slowHandles.delete(handle);
}

const toVantufs = (bytes) => process.stdout.write(bytes);
const sendAnswer = delayedSender(toVantufs, delayMs);

function answerSeen(head, message) {
  const arrived = performance.now();
  const id = idOf(head);
  if (slowOpens.delete(id)) {
    const handle = /"handle":(\d+)/.exec(head)?.[1];
    if (handle !== undefined) slowHandles.add(handle);
  }
  if (!slowReads.delete(id)) {
    sendAnswer(message, arrived);
    return;
  }
  if (held++ === 0 && heldFile) fs.writeFileSync(heldFile, `${id}\n`);
  setTimeout(() => {
    if (--held === 0 && heldFile) fs.rmSync(heldFile, { force: true });
    sendAnswer(message);
  }, slowMs + delayMs);
}

const fromVantufs = framer(requestSeen);
process.stdin.on('data', (chunk) => {
  // Forward first: the request reaches the helper whatever the look at it finds.
  if (!helper.stdin.write(chunk)) {
    process.stdin.pause();
    helper.stdin.once('drain', () => process.stdin.resume());
  }
  fromVantufs(chunk);
});
process.stdin.on('end', () => helper.stdin.end());
helper.stdin.on('error', () => {}); // the helper went away: its exit below ends this process
helper.stdout.on('data', framer(answerSeen));
helper.on('exit', (code, signal) => {
  // Answers still held are of no use to anyone now.
  if (heldFile) fs.rmSync(heldFile, { force: true });
  process.exitCode = code ?? (signal ? 1 : 0);
  setTimeout(() => process.exit(), slowMs + delayMs + 50).unref();
});
process.on('SIGTERM', () => helper.kill('SIGTERM'));
