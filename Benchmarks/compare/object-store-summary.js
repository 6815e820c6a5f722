'use strict';
// Reads compare-object-store.sh's raw figures (results.tsv: round, workload, target, value) and
// writes table.md (medians, and vantufs against the faster of s3fs and rclone, with whether it is
// at least as fast) and object-store.dat (for the chart: each target's time against that faster
// one, throughput inverted).
//   node object-store-summary.js RESULTS_DIR
const fs = require('node:fs');
const path = require('node:path');
const { readMedians, shown } = require('./concurrent-figures');

const directory = process.argv[2];
const results = path.join(directory, 'results.tsv');
const header = new Map(
  fs
    .readFileSync(results, 'utf8')
    .split('\n')
    .map((line) => line.split('\t'))
    .filter((fields) => fields.length === 2)
    .map(([name, value]) => [name, value]),
);
const medians = readMedians(results);
const targets = ['s3fs', 'rclone', 'vantufs'];
const competitors = ['s3fs', 'rclone'];
const objects = Number(header.get('objects')).toLocaleString('en-US');
const smallFiles = Number(header.get('small files')).toLocaleString('en-US');
const size = header.get('file size');
// name -> [label, unit, higher is better, the chart's label (only where it is held to the goal)]
const workloads = new Map([
  ['ls-lR', [`ls -lR of ${objects} objects, cold`, 's', false, 'ls -lR']],
  ['untar', [`tar x of ${header.get('entries')} entries, until stored`, 's', false, 'tar x']],
  ['untar-returned', ['tar x, until tar returned', 's', false]],
  ['seqwrite', [`sequential write of ${size}, until stored`, 'MiB/s', true, `write ${size}`]],
  ['seqwrite-returned', ['sequential write, until dd returned', 'MiB/s', true]],
  ['seqread-cold', [`sequential read of ${size}, cold`, 'MiB/s', true, `cold read ${size}`]],
  ['create', [`${smallFiles} small files created, until stored`, 's', false, 'create']],
  ['create-returned', ['small files created, until the program returned', 's', false]],
]);
const present = targets.filter((target) =>
  [...workloads.keys()].some((work) => medians.get(work, target) !== undefined),
);

// The time of `value` against `reference` (below 1: faster).
function timeRatio(value, reference, higherIsBetter) {
  if (value === undefined || reference === undefined || value <= 0 || reference <= 0) {
    return undefined;
  }
  return higherIsBetter ? reference / value : value / reference;
}

const rows = [];
const chart = [];
for (const [work, [label, unit, higherIsBetter, chartLabel]] of workloads) {
  const judged = chartLabel !== undefined;
  const values = present.map((target) => medians.get(work, target));
  if (values.every((value) => value === undefined)) continue;
  const measured = competitors.map((target) => medians.get(work, target));
  const known = measured.filter((value) => value !== undefined);
  const best =
    known.length === 0 ? undefined : higherIsBetter ? Math.max(...known) : Math.min(...known);
  const ours = medians.get(work, 'vantufs');
  const ratio = timeRatio(ours, best, higherIsBetter);
  let verdict = '';
  if (judged && present.includes('vantufs')) {
    verdict = ratio === undefined ? 'not measured' : ratio <= 1 ? 'yes' : 'no';
  }
  rows.push(
    `| ${label} | ${unit} | ${values.map((value) => shown(value)).join(' | ')} |` +
      (present.includes('vantufs')
        ? ` ${ratio === undefined ? '' : `${shown(1 / ratio)}x`} | ${verdict} |`
        : ''),
  );
  if (judged) {
    const ratios = targets.map((target) =>
      timeRatio(medians.get(work, target), best, higherIsBetter),
    );
    chart.push(
      `"${chartLabel}" ${ratios.map((r) => (r === undefined ? '?' : r.toFixed(3))).join(' ')}`,
    );
  }
}

const columns = present.includes('vantufs')
  ? '| vantufs speed over the faster | at least as fast |'
  : '';
const lines = [
  `Medians of every round; ${header.get('versions') ?? ''}.`,
  `Machine: ${header.get('machine') ?? 'unknown'}; took ${header.get('took') ?? '?'}.`,
  '',
  `| workload | unit | ${present.join(' | ')} ${columns || '|'}`,
  `| --- | --- | ${present.map(() => '---').join(' | ')} |${present.includes('vantufs') ? ' --- | --- |' : ''}`,
  ...rows,
];
fs.writeFileSync(path.join(directory, 'table.md'), `${lines.join('\n')}\n`);
fs.writeFileSync(
  path.join(directory, 'object-store.dat'),
  `# workload ${targets.join(' ')}: time against the faster of ${competitors.join(' and ')}\n` +
    `${chart.join('\n')}\n`,
);
