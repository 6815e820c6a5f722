'use strict';
// Reads compare.sh's raw figures (results.tsv: round, workload, target, value) and writes
// table.md (medians, and vantufs against passthrough_ll, sshfs and rclone), ratios.dat (for the chart:
// each target's slowdown against passthrough_ll, time ratio, throughput inverted) and
// targets.txt (the goals and whether this run met them). The parallel and latency workloads get
// tables of their own (table-concurrent.md, also appended to table.md) and the chart data
// scaling.dat and delay.dat.
//   node summarize.js RESULTS_DIR
const fs = require('node:fs');
const path = require('node:path');
const { readMedians, concurrentFigures, verdict } = require('./concurrent-figures');
const { concurrentTables, concurrentChartData } = require('./concurrent-table');
const { everydayTable } = require('./everyday-table');

const directory = process.argv[2];
const targets = ['native', 'passthrough_ll', 'sshfs', 'rclone', 'vantufs'];
const vantufs = targets.indexOf('vantufs');
// name -> [label, unit, higher is better]
const workloads = new Map([
  ['seqwrite-1m', ['sequential write 1 MiB blocks', 'MiB/s', true]],
  ['seqwrite-128k', ['sequential write 128 KiB blocks', 'MiB/s', true]],
  ['seqread-1m-cold', ['sequential read 1 MiB blocks, cold', 'MiB/s', true]],
  ['seqread-128k-cold', ['sequential read 128 KiB blocks, cold', 'MiB/s', true]],
  ['randread-4k-cold', ['random 4 KiB reads, cold', 'IOPS', true]],
  ['create', ['create N empty files', 'ms', false]],
  ['stat-cold', ['stat N files, cold', 'ms', false]],
  ['readdir-cold', ['readdir of N files, cold', 'ms', false]],
  ['unlink', ['unlink N files', 'ms', false]],
  ['untar', ['untar a source tree', 's', false]],
  ['git-clone', ['git clone of a local repository', 's', false]],
]);

const figures = new Map(); // "workload/target" -> [values]
const text = fs.readFileSync(path.join(directory, 'results.tsv'), 'utf8');
let files = '';
let entries = '';
for (const line of text.split('\n')) {
  const fields = line.split('\t');
  if (fields[0] === 'files') files = fields[1];
  if (fields[0] === 'entries') entries = fields[1];
  if (fields.length !== 4 || !/^\d+$/.test(fields[0])) continue;
  const value = Number(fields[3]);
  if (!Number.isFinite(value)) continue;
  const key = `${fields[1]}/${fields[2]}`;
  if (!figures.has(key)) figures.set(key, []);
  figures.get(key).push(value);
}

function median(values) {
  if (values === undefined || values.length === 0) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function shown(value) {
  if (value === undefined) return 'failed';
  if (value >= 100) return Math.round(value).toLocaleString('en-US');
  return value >= 10 ? value.toFixed(1) : value.toFixed(2);
}

// How many times slower `value` is than `reference` (below 1: faster).
function slowdown(name, value, reference) {
  if (value === undefined || reference === undefined || value <= 0 || reference <= 0)
    return undefined;
  return workloads.get(name)[2] ? reference / value : value / reference;
}

function ratioText(factor) {
  if (factor === undefined) return '-';
  return factor >= 1 ? `${factor.toFixed(2)}× slower` : `${(1 / factor).toFixed(2)}× faster`;
}

const label = (name) =>
  workloads
    .get(name)[0]
    .replace(/\bN\b/, files ? Number(files).toLocaleString('en-US') : 'N')
    .replace('a source tree', `a source tree (${entries || '?'} entries)`);

const rows = [];
const chart = [];
for (const name of workloads.keys()) {
  const medians = targets.map((target) => median(figures.get(`${name}/${target}`)));
  if (medians.every((value) => value === undefined)) continue;
  const [, unit] = workloads.get(name);
  const reference = medians[1];
  rows.push(
    `| ${label(name)}, ${unit} | ${medians.map(shown).join(' | ')} | ` +
      `${ratioText(slowdown(name, medians[vantufs], reference))} | ` +
      `${ratioText(slowdown(name, medians[vantufs], medians[2]))} | ` +
      `${ratioText(slowdown(name, medians[vantufs], medians[3]))} |`,
  );
  const factors = [0, 2, 3, 4].map((i) => slowdown(name, medians[i], reference));
  chart.push(`"${name}" ${factors.map((f) => (f === undefined ? '-' : f.toFixed(4))).join(' ')}`);
}

const rounds = new Set(
  text
    .split('\n')
    .filter((l) => /^\d+\t/.test(l))
    .map((l) => l.split('\t')[0]),
);
const table = [
  `Medians of ${rounds.size} interleaved round(s).`,
  '',
  '| workload | native | passthrough_ll | sshfs | rclone | vantufs | vantufs vs passthrough_ll | vantufs vs sshfs | vantufs vs rclone |',
  '|---|---:|---:|---:|---:|---:|---:|---:|---:|',
  ...rows,
  '',
].join('\n');
// With --before, vantufs before and after a change in the same run: per round each one's
// slowdown against passthrough_ll (time ratio; throughput inverted), and the median of those.
const perRound = new Map(); // "workload/target/round" -> value
for (const line of text.split('\n')) {
  const fields = line.split('\t');
  if (fields.length === 4 && /^\d+$/.test(fields[0]) && Number.isFinite(Number(fields[3]))) {
    perRound.set(`${fields[1]}/${fields[2]}/${fields[0]}`, Number(fields[3]));
  }
}
const beforeRows = [];
for (const name of workloads.keys()) {
  const ratios = (target) =>
    [...rounds]
      .map((round) =>
        slowdown(
          name,
          perRound.get(`${name}/${target}/${round}`),
          perRound.get(`${name}/passthrough_ll/${round}`),
        ),
      )
      .filter((factor) => factor !== undefined);
  const was = median(ratios('vantufs_before'));
  const now = median(ratios('vantufs'));
  if (was === undefined) continue;
  const change = now === undefined ? '-' : `${((now / was - 1) * 100).toFixed(0)} %`;
  beforeRows.push(
    `| ${label(name)} | ${was.toFixed(2)}× | ${now === undefined ? '-' : `${now.toFixed(2)}×`} | ${change} |`,
  );
}
const beforeText = beforeRows.length
  ? [
      'vantufs before and after, in this run: median of the per-round slowdowns against passthrough_ll.',
      '',
      '| workload | before | after | change |',
      '|---|---:|---:|---:|',
      ...beforeRows,
      '',
    ].join('\n')
  : '';

// The parallel and latency workloads, when the run had any.
const medians = readMedians(path.join(directory, 'results.tsv'));
const concurrent = concurrentFigures(medians);
// With --before, the parallel workloads ran on vantufs_before too: its figures in vantufs's place
// (the latency and delay targets run only the binary under test, so they are left out).
const beforeConcurrent = concurrentFigures({
  ...medians,
  get: (work, target) =>
    target === 'vantufs'
      ? medians.get(work, 'vantufs_before')
      : target.startsWith('vantufs')
        ? undefined
        : medians.get(work, target),
});
const withBefore = beforeConcurrent.scale.some((row) => row.factors[3] !== undefined);
const anyConcurrent =
  concurrent.latency.value !== undefined ||
  concurrent.scale.some((row) => row.factors.some((f) => f !== undefined)) ||
  concurrent.listing.values.some((v) => v !== undefined) ||
  concurrent.delay.some((row) => row.sshfs !== undefined || row.vantufs !== undefined);
let concurrentText = '';
if (anyConcurrent) {
  const runs = withBefore
    ? [
        { title: 'vantufs_before', figures: beforeConcurrent },
        { title: 'vantufs', figures: concurrent },
      ]
    : [{ title: 'this run', figures: concurrent }];
  concurrentText = concurrentTables(runs);
  const data = concurrentChartData(runs);
  fs.writeFileSync(path.join(directory, 'table-concurrent.md'), concurrentText);
  fs.writeFileSync(path.join(directory, 'scaling.dat'), data.scaling);
  fs.writeFileSync(path.join(directory, 'delay.dat'), data.delay);
}
// The everyday workloads, when the run had any.
const everyday = everydayTable(readMedians(path.join(directory, 'results.tsv')));
if (everyday !== undefined) concurrentText += `\n${everyday.table}`;
fs.writeFileSync(path.join(directory, 'table.md'), `${table}\n${beforeText}\n${concurrentText}`);
fs.writeFileSync(
  path.join(directory, 'ratios.dat'),
  `# workload native sshfs rclone vantufs (slowdown against passthrough_ll)\n${chart.join('\n')}\n`,
);

// The goals: at most 1.5x passthrough_ll's time for the namespace work and the clone, and faster
// than sshfs and rclone (where they ran), at most 2x for the listing, at least sshfs's IOPS for
// random reads.
const goals = [];
const m = (name, target) => median(figures.get(`${name}/${target}`));
for (const name of ['create', 'stat-cold', 'unlink', 'untar', 'git-clone']) {
  const vt = m(name, 'vantufs');
  const ahead = name === 'untar' ? [] : ['sshfs', 'rclone'];
  const others = ahead.filter((target) => m(name, target) !== undefined);
  const met =
    vt === undefined
      ? undefined
      : vt <= 1.5 * m(name, 'passthrough_ll') && others.every((target) => vt < m(name, target));
  const faster = others.length > 0 ? ` and faster than ${others.join(' and ')}` : '';
  goals.push(`${verdict(met).padEnd(7)}  ${name}: at most 1.5x passthrough_ll${faster}`);
}
{
  const vt = m('readdir-cold', 'vantufs');
  const met = vt === undefined ? undefined : vt <= 2 * m('readdir-cold', 'passthrough_ll');
  goals.push(`${verdict(met).padEnd(7)}  readdir-cold: at most 2x passthrough_ll`);
}
{
  const vt = m('randread-4k-cold', 'vantufs');
  const met = vt === undefined ? undefined : vt >= m('randread-4k-cold', 'sshfs');
  goals.push(`${verdict(met).padEnd(7)}  randread-4k-cold: at least sshfs's IOPS`);
}
if (anyConcurrent) {
  const line = (met, text) => `${verdict(met).padEnd(7)}  ${text}`;
  goals.push(line(concurrent.latency.met, 'stat-during-read: under 50 ms'));
  for (const row of concurrent.scale) goals.push(line(row.met, `${row.label}: ${row.goal}`));
  goals.push(line(concurrent.listing.met, 'liststat-cold: at most 3x passthrough_ll'));
  for (const row of concurrent.delay) {
    goals.push(line(row.met, `${row.name}: at least as fast as sshfs under the same delay`));
  }
}
if (everyday !== undefined) goals.push(...everyday.goals);
fs.writeFileSync(path.join(directory, 'targets.txt'), `${goals.join('\n')}\n`);
process.stdout.write(`${table}\n${beforeText}\n${concurrentText}\n${goals.join('\n')}\n`);
