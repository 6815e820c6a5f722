#!/usr/bin/env node
'use strict';
// Stands between vantufs and the reference helper (VANTU_TEST_REAL_HELPER) and misbehaves as
// VANTU_TEST_FAULTS asks, a list separated by ";":
//   stray               a line that is no response before every answer (a console.log left in)
//   hang=TEXT           requests whose line contains TEXT are never answered
//   late=TEXT:MS        answers to requests whose line contains TEXT come MS ms late
//   exit=TEXT:STATUS    a request whose line contains TEXT makes this helper exit with STATUS
//   keep-running        the end of the input does not end this helper
//   ignore-sigterm      SIGTERM does not end it either
const { startRealHelper, lines } = require('./helper-proxy');

const faults = (process.env.VANTU_TEST_FAULTS || '').split(';').filter(Boolean);
const flag = (name) => faults.includes(name);
const rules = (name) => faults.filter((f) => f.startsWith(name + '=')).map((f) => {
  const value = f.slice(name.length + 1);
  const colon = value.lastIndexOf(':');
  return colon < 0 ? { text: value } : { text: value.slice(0, colon), number: Number(value.slice(colon + 1)) };
});
const hangs = rules('hang');
const lates = rules('late');
const exits = rules('exit');

if (flag('ignore-sigterm')) process.on('SIGTERM', () => {});

const helper = startRealHelper();
const dropped = new Set();
const delayed = new Map();  // request id -> milliseconds

lines(process.stdin, (line) => {
  const id = JSON.parse(line).id;
  const exit = exits.find((rule) => line.includes(rule.text));
  if (exit) process.exit(exit.number);
  if (hangs.some((rule) => line.includes(rule.text))) dropped.add(id);
  const late = lates.find((rule) => line.includes(rule.text));
  if (late) delayed.set(id, late.number);
  helper.stdin.write(line + '\n');
});

lines(helper.stdout, (line) => {
  const id = JSON.parse(line).id;
  if (dropped.has(id)) return;
  const answer = (flag('stray') ? 'console noise from the helper\n' : '') + line + '\n';
  if (delayed.has(id)) {
    setTimeout(() => process.stdout.write(answer), delayed.get(id));
  } else {
    process.stdout.write(answer);
  }
});

process.stdin.on('end', () => {
  if (!flag('keep-running')) helper.stdin.end();
});
helper.on('exit', (code) => {
  if (!flag('keep-running')) process.exit(code ?? 1);
});
if (flag('keep-running')) setInterval(() => {}, 1000);
