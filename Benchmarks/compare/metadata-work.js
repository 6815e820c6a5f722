'use strict';
// The metadata workloads of compare.sh, timed inside one process so that no start-up is counted:
//   node metadata-work.js make DIR N      makes N empty files (untimed preparation)
//   node metadata-work.js create DIR N    creates N empty files, one open and close each
//   node metadata-work.js stat DIR N      lstat of each of the N files
//   node metadata-work.js readdir DIR N   one listing of the directory (names only)
//   node metadata-work.js liststat DIR N  one listing and an lstat of every entry, as ls -l does
//   node metadata-work.js unlink DIR N    removes the N files
// Prints the milliseconds taken; a wrong count or a failed call fails the run.
const fs = require('node:fs');

const [work, directory, countText] = process.argv.slice(2);
const count = Number(countText);
if (!directory || !Number.isSafeInteger(count) || count <= 0) {
  console.error('usage: metadata-work.js make|create|stat|readdir|liststat|unlink DIR N');
  process.exit(2);
}
const names = Array.from(
  { length: count },
  (_, i) => `${directory}/file-${String(i).padStart(6, '0')}`,
);
const { O_CREAT, O_EXCL, O_WRONLY } = fs.constants;

const works = {
  make() {
    fs.mkdirSync(directory, { recursive: true });
    for (const name of names) fs.closeSync(fs.openSync(name, O_CREAT | O_EXCL | O_WRONLY, 0o644));
  },
  create() {
    for (const name of names) fs.closeSync(fs.openSync(name, O_CREAT | O_EXCL | O_WRONLY, 0o644));
  },
  stat() {
    for (const name of names) {
      if (!fs.lstatSync(name).isFile()) throw new Error(`${name} is not a file`);
    }
  },
  readdir() {
    const listed = fs.readdirSync(directory).length;
    if (listed !== count) throw new Error(`listed ${listed} names, not ${count}`);
  },
  liststat() {
    const listed = fs.readdirSync(directory);
    if (listed.length !== count) throw new Error(`listed ${listed.length} names, not ${count}`);
    for (const name of listed) fs.lstatSync(`${directory}/${name}`);
  },
  unlink() {
    for (const name of names) fs.unlinkSync(name);
  },
};

if (!Object.hasOwn(works, work)) {
  console.error(`metadata-work: unknown work ${work}`);
  process.exit(2);
}
const start = process.hrtime.bigint();
works[work]();
process.stdout.write(`${(Number(process.hrtime.bigint() - start) / 1e6).toFixed(1)}\n`);
