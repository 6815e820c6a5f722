'use strict';
// Measures the helper alone over its pipes: a cold listing of ENTRIES files (the page cache is
// dropped first, which needs root), and files created, stated and removed by 1 and by 8 workers
// at once, each in its own directory, each worker with one request under way.
//   node helpers/testing/measure-concurrency.js [HELPER] [ENTRIES] [FILES]
// HELPER defaults to the reference helper; VANTU_HELPER_EXTENSIONS is passed on, so
// VANTU_HELPER_EXTENSIONS=none measures the one-at-a-time base protocol.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { temporaryDirectory, helperPath } = require('./helper-session');

const helper = process.argv[2] ?? helperPath;
const entries = Number(process.argv[3] ?? 10000);
const files = Number(process.argv[4] ?? 2000);

function start(root) {
  const child = spawn(process.execPath, [helper], {
    env: { ...process.env, VANTU_REPO_ROOT: root },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const waiting = new Map();
  let pending = '';
  let nextId = 1;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    pending += text;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      const answer = JSON.parse(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
      waiting.get(answer.id)(answer);
      waiting.delete(answer.id);
    }
  });
  const request = (fields) =>
    new Promise((resolve) => {
      const id = String(nextId++);
      waiting.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ ...fields, id })}\n`);
    });
  const end = () =>
    new Promise((resolve) => {
      child.on('close', resolve);
      child.stdin.end();
    });
  return { request, end };
}

function dropCaches() {
  try {
    fs.writeFileSync('/proc/sys/vm/drop_caches', '3');
    return true;
  } catch {
    return false;
  }
}

async function coldListing() {
  const tree = temporaryDirectory('directory-helper-listing-');
  const directory = path.join(tree.directory, 'many');
  fs.mkdirSync(directory);
  for (let i = 0; i < entries; i++) fs.writeFileSync(path.join(directory, `file-${i}`), 'x');
  const figures = [];
  for (let round = 0; round < 5; round++) {
    const session = start(tree.directory);
    await session.request({ op: 'ping' });
    const cold = dropCaches();
    const started = process.hrtime.bigint();
    const answer = await session.request({ op: 'readdir', path: '/many' });
    figures.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (answer.result.length !== entries) throw new Error('listing incomplete');
    await session.end();
    if (!cold) console.log('(page cache not dropped: not root)');
  }
  tree.remove();
  figures.sort((a, b) => a - b);
  console.log(
    `cold listing of ${entries}: median ${figures[2].toFixed(1)} ms (${figures.map((f) => f.toFixed(0)).join(' ')})`,
  );
}

async function metadata(workers) {
  const tree = temporaryDirectory('directory-helper-metadata-');
  const session = start(tree.directory);
  await session.request({ op: 'ping' });
  const per = Math.floor(files / workers);
  for (let w = 0; w < workers; w++) await session.request({ op: 'mkdir', path: `/w${w}` });
  const phase = async (name, make) => {
    const started = process.hrtime.bigint();
    await Promise.all(
      Array.from({ length: workers }, async (_, w) => {
        for (let i = 0; i < per; i++) {
          const answer = await make(`/w${w}/f${i}`);
          if (!answer.ok) throw new Error(JSON.stringify(answer));
        }
      }),
    );
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    return `${name} ${Math.round((per * workers) / seconds)}/s`;
  };
  const create = await phase('create', async (file) => {
    const opened = await session.request({ op: 'open', path: file, flags: ['write', 'create'] });
    if (!opened.ok) return opened;
    return session.request({ op: 'release', handle: opened.result.handle });
  });
  const stat = await phase('stat', (file) => session.request({ op: 'getattr', path: file }));
  const unlink = await phase('unlink', (file) => session.request({ op: 'unlink', path: file }));
  await session.end();
  tree.remove();
  console.log(`${workers} worker(s): ${create}, ${stat}, ${unlink}`);
}

async function main() {
  console.log(`helper ${helper}, VANTU_HELPER_EXTENSIONS=${process.env.VANTU_HELPER_EXTENSIONS}`);
  await coldListing();
  await metadata(1);
  await metadata(8);
}

main();
