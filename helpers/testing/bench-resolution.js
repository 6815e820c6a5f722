'use strict';
// Per-request cost of the helper's path handling, measured in-process (no pipes, no JSON): a
// getattr and an open/read/release, on a file at the root and on one four directories deep.
//   node helpers/testing/bench-resolution.js [iterations]
const fs = require('node:fs');
const path = require('node:path');
const { ConfinedTree } = require('../lib/confined-tree');
const { DirectoryOperations } = require('../lib/directory-operations');
const { temporaryDirectory } = require('./helper-session');

const iterations = Number(process.argv[2] ?? 10000);
const rounds = 15;

// Microseconds per call of `run`: the best and the median of several rounds. On a busy machine
// the best is the steadier figure of what the code itself costs.
function measure(run) {
  for (let i = 0; i < iterations / 10; i++) run();
  const figures = [];
  for (let round = 0; round < rounds; round++) {
    const started = process.hrtime.bigint();
    for (let i = 0; i < iterations; i++) run();
    figures.push(Number(process.hrtime.bigint() - started) / 1e3 / iterations);
  }
  figures.sort((a, b) => a - b);
  const median = figures[Math.floor(rounds / 2)];
  return `best ${figures[0].toFixed(2)} µs, median ${median.toFixed(2)} µs`;
}

function main() {
  const tree = temporaryDirectory('directory-helper-bench-');
  const deep = path.join(tree.directory, 'a', 'b', 'c');
  fs.mkdirSync(deep, { recursive: true });
  fs.writeFileSync(path.join(tree.directory, 'top.txt'), 'x'.repeat(100));
  fs.writeFileSync(path.join(deep, 'deep.txt'), 'x'.repeat(100));
  fs.symlinkSync('a/b/c/deep.txt', path.join(tree.directory, 'link.txt'));
  const operations = new DirectoryOperations(new ConfinedTree(tree.directory));
  const openReadRelease = (file) => () => {
    const { handle } = operations.perform({ op: 'open', path: file, flags: ['read'] }).result;
    operations.perform({ op: 'read', handle, offset: 0, length: 4096 });
    operations.perform({ op: 'release', handle });
  };
  const getattr = (file) => () => operations.perform({ op: 'getattr', path: file });
  const cases = [
    ['getattr /top.txt', getattr('/top.txt')],
    ['getattr /a/b/c/deep.txt', getattr('/a/b/c/deep.txt')],
    ['getattr /link.txt (a link)', getattr('/link.txt')],
    ['open/read/release /top.txt', openReadRelease('/top.txt')],
    ['open/read/release /a/b/c/deep.txt', openReadRelease('/a/b/c/deep.txt')],
  ];
  for (const [name, run] of cases) console.log(`${name}: ${measure(run)}`);
  operations.closeAll();
  tree.remove();
}

main();
