'use strict';
// The everyday workloads of compare.sh (everyday-work.sh) as a table of medians, with vantufs
// with and without -o writeback_cache beside a plain directory and sshfs, and their goals: sqlite
// at least as fast as sshfs, venv and npm install within 1.5x a plain directory.
const { verdict } = require('./concurrent-figures');

const targets = ['native', 'passthrough_ll', 'sshfs', 'vantufs', 'vantufs-wb'];
// name -> label; every figure is seconds, lower is better.
const workloads = new Map([
  ['sqlite-delete', 'sqlite, journal DELETE: 10,000 inserts in 1,000 transactions'],
  ['sqlite-wal', 'sqlite, journal WAL: 10,000 inserts in 1,000 transactions'],
  ['venv', 'python3 -m venv'],
  ['npm-install', 'npm install, offline, about 100 packages'],
  ['echo-append', '4,000 x echo line >> log'],
  ['untar', 'untar a source tree'],
  ['git-clone', 'git clone of a local repository'],
]);

const shown = (value) => (value === undefined ? '-' : value.toFixed(2));
const times = (value, reference) =>
  value === undefined || reference === undefined || reference <= 0
    ? '-'
    : `${(value / reference).toFixed(2)}×`;

// `m`: readMedians's result. Returns { table, goals } as text, or undefined without any figure.
function everydayTable(m) {
  const rows = [];
  for (const [name, label] of workloads) {
    const values = targets.map((target) => m.get(name, target));
    if (values.every((value) => value === undefined)) continue;
    const [native, , sshfs, vantufs, writeback] = values;
    rows.push(
      `| ${label} | ${values.map(shown).join(' | ')} | ${times(vantufs, native)} | ` +
        `${times(vantufs, sshfs)} | ${times(writeback, vantufs)} |`,
    );
  }
  if (rows.length === 0) return undefined;
  const table = [
    'Everyday workloads, seconds (vantufs-wb: vantufs with -o writeback_cache).',
    '',
    '| workload | native | passthrough_ll | sshfs | vantufs | vantufs-wb | vantufs / native | vantufs / sshfs | wb / vantufs |',
    '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
    ...rows,
    '',
  ].join('\n');
  const goals = [];
  for (const target of ['vantufs', 'vantufs-wb']) {
    for (const name of ['sqlite-delete', 'sqlite-wal']) {
      const value = m.get(name, target);
      const met = value === undefined ? undefined : value <= m.get(name, 'sshfs');
      goals.push(`${verdict(met).padEnd(7)}  ${name} on ${target}: at least as fast as sshfs`);
    }
    for (const name of ['venv', 'npm-install']) {
      const value = m.get(name, target);
      const met = value === undefined ? undefined : value <= 1.5 * m.get(name, 'native');
      goals.push(`${verdict(met).padEnd(7)}  ${name} on ${target}: within 1.5x native`);
    }
  }
  return { table, goals };
}

module.exports = { everydayTable };
