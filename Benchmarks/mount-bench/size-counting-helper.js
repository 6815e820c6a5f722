#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper for mount-bench.sh: every request line is
// forwarded unchanged, and the proxy counts the requests of each op and the byte counts of read
// and write requests, grouped by phase. A request about a path named ".bench-phase-NAME" starts
// phase NAME, so the benchmark marks its steps with a plain stat on the mount. Answers never pass
// through here: the real helper writes straight to this process's standard output.
//
// Environment: VANTU_BENCH_REAL_HELPER (the helper to run), VANTU_BENCH_SIZES_OUT (the JSON file
// the counts are written to, about once a second and, marked final, when the helper ends).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const realHelper = process.env.VANTU_BENCH_REAL_HELPER;
const output = process.env.VANTU_BENCH_SIZES_OUT;
const helper = spawn(process.execPath, [path.resolve(realHelper)], {
  stdio: ['pipe', 'inherit', 'inherit'],
});

// phase -> { ops: {op: count}, sizes: {read: {bytes: count}, write: {bytes: count}} }
const phases = {};
let phase = 'start';

function phaseRecord() {
  if (!phases[phase]) phases[phase] = { ops: {}, sizes: { read: {}, write: {} } };
  return phases[phase];
}

function countSize(op, bytes) {
  const sizes = phaseRecord().sizes[op];
  sizes[bytes] = (sizes[bytes] || 0) + 1;
}

const dataKey = Buffer.from('"dataBase64":"');
const backslash = 0x5c;
const equals = 0x3d;

// The decoded length of the base64 text of a write request; the writer escapes '/' as '\/'.
function writtenBytes(line) {
  const at = line.indexOf(dataKey);
  if (at < 0) return -1;
  const start = at + dataKey.length;
  const end = line.indexOf(0x22, start);
  if (end < 0) return -1;
  let escapes = 0;
  for (
    let i = line.indexOf(backslash, start);
    i >= 0 && i < end;
    i = line.indexOf(backslash, i + 1)
  ) {
    ++escapes;
  }
  const characters = end - start - escapes;
  let padding = 0;
  if (end > start && line[end - 1] === equals) ++padding;
  if (end - 1 > start && line[end - 2] === equals) ++padding;
  return (characters / 4) * 3 - padding;
}

// Counts one request line; returns the count of raw bytes that follow it (0 for none).
function account(line) {
  // Everything but the write payload stands in the first few hundred bytes of a request.
  const head = line.toString('latin1', 0, Math.min(line.length, 4096));
  const dataLength = /"dataLength":(\d+)/.exec(head);
  const raw = dataLength ? Number(dataLength[1]) : 0;
  const op = /"op":"([A-Za-z]+)"/.exec(head);
  if (!op) return raw;
  const marker = /"(?:path|newPath)":"[^"]*\.bench-phase-([A-Za-z0-9_-]+)"/.exec(head);
  if (marker) {
    phase = marker[1];
    return raw; // the marker's own lookup is not part of the work measured
  }
  const ops = phaseRecord().ops;
  ops[op[1]] = (ops[op[1]] || 0) + 1;
  if (op[1] === 'read') {
    const length = /"length":(\d+)/.exec(head);
    if (length) countSize('read', Number(length[1]));
  } else if (op[1] === 'write') {
    const bytes = dataLength ? raw : writtenBytes(line);
    if (bytes >= 0) countSize('write', bytes);
  }
  return raw;
}

let parts = [];
// Raw bytes of a write ("binary-data") still to pass before the next line starts.
let rawLeft = 0;
function scan(chunk) {
  let start = Math.min(rawLeft, chunk.length);
  rawLeft -= start;
  let newline;
  while (start < chunk.length && (newline = chunk.indexOf(0x0a, start)) >= 0) {
    const piece = chunk.subarray(start, newline);
    const line = parts.length === 0 ? piece : Buffer.concat([...parts, piece]);
    parts = [];
    const raw = account(line);
    start = newline + 1;
    if (raw > 0) {
      const passed = Math.min(raw, chunk.length - start);
      start += passed;
      rawLeft = raw - passed;
    }
  }
  if (start < chunk.length) parts.push(Buffer.from(chunk.subarray(start)));
}

function dump(final = false) {
  if (!output) return;
  const temporary = `${output}.tmp`;
  fs.writeFileSync(temporary, JSON.stringify({ final, phases }));
  fs.renameSync(temporary, output);
}
setInterval(dump, 1000).unref();

process.stdin.on('data', (chunk) => {
  // Forward first: counting must never delay or alter what the helper sees.
  if (!helper.stdin.write(chunk)) {
    process.stdin.pause();
    helper.stdin.once('drain', () => process.stdin.resume());
  }
  try {
    scan(chunk);
  } catch (error) {
    process.stderr.write(`size-counting-helper: ${error.message}\n`);
  }
});
process.stdin.on('end', () => helper.stdin.end());
helper.stdin.on('error', () => {}); // the helper went away: its exit below ends this process
helper.on('exit', (code, signal) => {
  dump(true);
  process.exit(code ?? (signal ? 1 : 0));
});
process.on('SIGTERM', () => {
  dump();
  helper.kill('SIGTERM');
});
