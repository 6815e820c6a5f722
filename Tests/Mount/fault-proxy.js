#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper (VANTU_TEST_REAL_HELPER) and misbehaves as the
// rules in VANTU_TEST_FAULTS ask. Everything else passes through as it came, byte for byte, raw
// "binary-data" bytes included, and the real helper's offer ("concurrent" with its
// "concurrency" too) is passed on unchanged.
//
// Rules are separated by ";". A rule is words "key=value" separated by blanks: what it matches,
// and one action. A rule without a matcher matches every request.
//   op=NAME        requests of that operation
//   path=PATH      requests on that path ("path" or "newPath"), or on a handle opened for it
//   line=TEXT      requests whose line holds TEXT
//   nth=N          only the Nth request that the rule's other matchers match (from 1)
// Actions on a matching request:
//   fail code=CODE      answered at once with failure CODE, never passed on
//   fail-as-named       the last name of the path says the failure: "E<WORD>" fails a getattr
//                       with E<WORD>, "<op>=<CODE>" fails that op with CODE
//   hang                passed on, its answer never given
//   exit status=N       this helper exits with status N when the request comes
//   delay ms=N          its answer held back N ms; other answers go on meanwhile
//   reorder [ms=N]      its answer held until the next answer has gone (at most N ms, 10 if not
//                       given), so two requests in flight are answered in the other order
//   duplicate           its answer written twice
//   change-id [id=ID]   its answer's id changed to one never sent ("999999" if not given)
//   stray-line          a line that is no answer written before its answer (a console.log)
//   deep-json           answered with a result nested 100,000 levels deep
//   bad-names           a listing's answer gains entries named "", ".", "..", "a/b" and "n\0m"
//   offer-concurrent [concurrency=N]
//                       a ping's answer offers "concurrent" with "concurrency" N (8 if not
//                       given): requests then come without waiting, and the real helper, reading
//                       its input one line after another, answers them in order unless other
//                       rules change that
//   offer name=EXTENSION
//                       with op=ping: the ping's answer offers EXTENSION too, beside what the real
//                       helper offers (one it may not know, such as "flush-at-close", whose
//                       requests it serves anyway)
// Actions on this helper as a whole (no matcher):
//   keep-running        the end of its input does not end it
//   ignore-sigterm      SIGTERM does not end it either
// Example: VANTU_TEST_FAULTS='op=read nth=1 action=change-id; line=/slow action=delay ms=2500'
const { spawn } = require('node:child_process');
const path = require('node:path');

function parseRules(text) {
  return text
    .split(';')
    .map((rule) => rule.trim())
    .filter(Boolean)
    .map((rule) => {
      const words = {};
      for (const word of rule.split(/\s+/)) {
        const equals = word.indexOf('=');
        if (equals <= 0) throw new Error(`fault-proxy: "${word}" in "${rule}" is not key=value`);
        words[word.slice(0, equals)] = word.slice(equals + 1);
      }
      if (words.action === undefined) throw new Error(`fault-proxy: "${rule}" has no action`);
      return { ...words, seen: 0 };
    });
}

const rules = parseRules(process.env.VANTU_TEST_FAULTS ?? '');
const hasAction = (action) => rules.some((rule) => rule.action === action);
const keepRunning = hasAction('keep-running');
if (hasAction('ignore-sigterm')) process.on('SIGTERM', () => {});

// Splits a byte stream into messages: a line, and the raw bytes after it when the line is a JSON
// object with a non-negative integer "dataLength" (both directions frame "binary-data" so).
function messages(stream, onMessage) {
  let pending = Buffer.alloc(0);
  let message = null; // a line whose raw bytes are still coming
  stream.on('data', (chunk) => {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    for (;;) {
      if (message === null) {
        const newline = pending.indexOf(0x0a);
        if (newline < 0) return;
        const line = pending.subarray(0, newline).toString('utf8');
        pending = pending.subarray(newline + 1);
        let json;
        try {
          json = JSON.parse(line);
        } catch {
          json = undefined;
        }
        const length = json?.dataLength;
        message = { line, json, length: Number.isInteger(length) && length >= 0 ? length : 0 };
      }
      if (pending.length < message.length) return;
      message.data = pending.subarray(0, message.length);
      pending = pending.subarray(message.length);
      const done = message;
      message = null;
      onMessage(done);
    }
  });
}

const helper = spawn(process.execPath, [path.resolve(process.env.VANTU_TEST_REAL_HELPER)], {
  stdio: ['pipe', 'pipe', 'inherit'],
});

const handlePaths = new Map(); // handle the real helper gave -> the path it was opened for
const opening = new Map(); // id of an open passed on -> its path
const answerRules = new Map(); // id of a request passed on -> the rules its answer meets

function pathsOf(request) {
  const paths = [request.path, request.newPath, handlePaths.get(request.handle)];
  return paths.filter((value) => typeof value === 'string');
}

function matches(rule, request, line) {
  if (rule.op !== undefined && rule.op !== request.op) return false;
  if (rule.path !== undefined && !pathsOf(request).includes(rule.path)) return false;
  if (rule.line !== undefined && !line.includes(rule.line)) return false;
  if (rule.nth !== undefined) {
    rule.seen += 1;
    if (rule.seen !== Number(rule.nth)) return false;
  }
  return true;
}

const asWhole = new Set(['keep-running', 'ignore-sigterm']);

function answerText(message) {
  return Buffer.concat([Buffer.from(`${message.line}\n`), message.data]);
}

function failure(request, code) {
  const error = { code, message: `${code}: injected for ${request.op}` };
  return JSON.stringify({ id: request.id, ok: false, error });
}

// The code the request's last path name asks for under fail-as-named, if any.
function namedFailure(request) {
  const target = pathsOf(request)[0];
  if (target === undefined) return undefined;
  const last = target.slice(target.lastIndexOf('/') + 1);
  if (request.op === 'getattr' && /^E/.test(last)) return last;
  const named = /^([a-z]+)=(.+)$/.exec(last);
  return named && named[1] === request.op ? named[2] : undefined;
}

function write(bytes) {
  process.stdout.write(bytes);
}

messages(process.stdin, (message) => {
  const request = message.json;
  if (request === undefined || request === null || typeof request !== 'object') {
    helper.stdin.write(answerText(message));
    return;
  }
  const met = rules.filter(
    (rule) => !asWhole.has(rule.action) && matches(rule, request, message.line),
  );
  for (const rule of met) {
    if (rule.action === 'exit') process.exit(Number(rule.status ?? 1));
    if (rule.action === 'fail') return write(`${failure(request, rule.code ?? 'EIO')}\n`);
    if (rule.action === 'fail-as-named') {
      const code = namedFailure(request);
      if (code !== undefined) return write(`${failure(request, code)}\n`);
    }
  }
  if (request.op === 'open') opening.set(request.id, request.path);
  if (met.length > 0) answerRules.set(request.id, met);
  helper.stdin.write(answerText(message));
});

const deep = '['.repeat(100000) + ']'.repeat(100000);
const modifiedAt = '2025-01-02T03:04:05.678Z';
const badEntries = [
  ['/e', ''],
  ['/', '.'],
  ['/', '..'],
  ['/a/b', 'a/b'],
  ['/n', 'n\u0000m'],
].map(([entryPath, name]) => ({ path: entryPath, name, isDirectory: false, size: 0, modifiedAt }));

// The answer as the rules change it, each change made to what the ones before it left: the bytes
// to write, or null for none.
function changed(message, met) {
  let { line, data } = message;
  let answer = message.json;
  const replace = (changes) => {
    answer = { ...answer, ...changes };
    line = JSON.stringify(answer);
  };
  for (const rule of met) {
    if (rule.action === 'hang') return null;
    if (answer === undefined || answer === null || typeof answer !== 'object') continue;
    if (rule.action === 'change-id') replace({ id: rule.id ?? '999999' });
    if (rule.action === 'deep-json') {
      line = `{"id":${JSON.stringify(answer.id)},"ok":true,"result":${deep}}`;
      data = Buffer.alloc(0);
    }
    if (rule.action === 'offer-concurrent' && Array.isArray(answer.result?.extensions)) {
      const { extensions } = answer.result;
      const offer = extensions.includes('concurrent') ? extensions : [...extensions, 'concurrent'];
      const concurrency = Number(rule.concurrency ?? 8);
      replace({ result: { ...answer.result, extensions: offer, concurrency } });
    }
    if (rule.action === 'offer' && rule.op === 'ping' && answer.ok === true) {
      const extensions = answer.result?.extensions ?? [];
      if (!extensions.includes(rule.name)) {
        replace({ result: { ...answer.result, extensions: [...extensions, rule.name] } });
      }
    }
    if (rule.action === 'bad-names' && Array.isArray(answer.result)) {
      const [first, ...rest] = answer.result;
      replace({ result: [first, ...badEntries, ...rest].filter(Boolean) });
    }
  }
  let bytes = Buffer.concat([Buffer.from(`${line}\n`), data]);
  if (met.some((rule) => rule.action === 'duplicate')) bytes = Buffer.concat([bytes, bytes]);
  if (met.some((rule) => rule.action === 'stray-line')) {
    bytes = Buffer.concat([Buffer.from('console noise from the helper\n'), bytes]);
  }
  return bytes;
}

// Answers held by "reorder": each goes right after the next answer that is written, or when its
// time is up.
let held = [];
function release(entry) {
  if (!held.includes(entry)) return;
  held = held.filter((other) => other !== entry);
  clearTimeout(entry.timer);
  write(entry.bytes);
}

function pass(bytes, met) {
  const reorder = met.find((rule) => rule.action === 'reorder');
  if (held.length > 0 || reorder === undefined) {
    write(bytes);
    for (const entry of held) release(entry);
    return;
  }
  const entry = { bytes };
  entry.timer = setTimeout(() => release(entry), Number(reorder.ms ?? 10));
  held.push(entry);
}

messages(helper.stdout, (message) => {
  const answer = message.json;
  const id = answer?.id;
  const path = opening.get(id);
  opening.delete(id);
  if (path !== undefined && answer.ok && answer.result) handlePaths.set(answer.result.handle, path);
  const met = answerRules.get(id) ?? [];
  answerRules.delete(id);
  const bytes = changed(message, met);
  if (bytes === null) return;
  const delay = met.find((rule) => rule.action === 'delay');
  if (delay === undefined) pass(bytes, met);
  else setTimeout(() => pass(bytes, met), Number(delay.ms));
});

process.stdin.on('end', () => {
  if (!keepRunning) helper.stdin.end();
});
helper.on('exit', (code) => {
  if (!keepRunning) process.exit(code ?? 1);
});
if (keepRunning) setInterval(() => {}, 1000);
