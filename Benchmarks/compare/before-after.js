'use strict';
// Puts two compare.sh runs side by side, vantufs before and after a change: the parallel and
// latency tables with both runs' figures and goals, and the single-threaded workloads' vantufs
// medians with the change between them (passthrough_ll's beside them shows how much the machine
// itself moved between the runs). Writes before-after.md and the chart data to OUT_DIR.
//   node before-after.js BEFORE_DIR AFTER_DIR OUT_DIR
const fs = require('node:fs');
const path = require('node:path');
const { readMedians, concurrentFigures, shown } = require('./concurrent-figures');
const { concurrentTables, concurrentChartData } = require('./concurrent-table');

const [beforeDir, afterDir, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: before-after.js BEFORE_DIR AFTER_DIR OUT_DIR');
  process.exit(2);
}
const before = readMedians(path.join(beforeDir, 'results.tsv'));
const after = readMedians(path.join(afterDir, 'results.tsv'));
const runs = [
  { title: 'before', figures: concurrentFigures(before) },
  { title: 'after', figures: concurrentFigures(after) },
];

// name -> [label, unit, higher is better], as in summarize.js
const single = [
  ['seqwrite-1m', 'sequential write 1 MiB blocks', 'MiB/s', true],
  ['seqwrite-128k', 'sequential write 128 KiB blocks', 'MiB/s', true],
  ['seqread-1m-cold', 'sequential read 1 MiB blocks, cold', 'MiB/s', true],
  ['seqread-128k-cold', 'sequential read 128 KiB blocks, cold', 'MiB/s', true],
  ['randread-4k-cold', 'random 4 KiB reads, cold', 'IOPS', true],
  ['create', 'create N empty files', 'ms', false],
  ['stat-cold', 'stat N files, cold', 'ms', false],
  ['readdir-cold', 'readdir of N files, cold', 'ms', false],
  ['unlink', 'unlink N files', 'ms', false],
  ['untar', 'untar a source tree', 's', false],
  ['git-clone', 'git clone of a local repository', 's', false],
];
// Changes smaller than this are within what two runs on this shared machine differ by.
const noise = 0.1;
const files = Number(before.files || after.files || 0).toLocaleString('en-US');
const rows = [];
for (const [name, label, unit, higher] of single) {
  const b = before.get(name, 'vantufs');
  const a = after.get(name, 'vantufs');
  if (b === undefined && a === undefined) continue;
  // Above 1: after is better.
  const gain = a === undefined || b === undefined ? undefined : higher ? a / b : b / a;
  const change =
    gain === undefined ? '-' : `${gain >= 1 ? '+' : '−'}${Math.abs((gain - 1) * 100).toFixed(0)} %`;
  const verdict = gain === undefined ? 'not measured' : gain >= 1 - noise ? 'not worse' : 'WORSE';
  const reference = [before, after].map((run) => shown(run.get(name, 'passthrough_ll')));
  rows.push(
    `| ${label.replace(/\bN\b/, files)}, ${unit} | ${shown(b)} | ${shown(a)} | ${change} | ` +
      `${verdict} | ${reference.join(' → ')} |`,
  );
}
const text = [
  concurrentTables(runs),
  `Single-threaded workloads, vantufs before and after (better or worse by more than ` +
    `${noise * 100} % counts; passthrough_ll's medians of the two runs show the machine's drift):`,
  '',
  '| workload | before | after | change (+ better) | | passthrough_ll before → after |',
  '|---|---:|---:|---:|---|---:|',
  ...rows,
  '',
].join('\n');
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'before-after.md'), text);
const data = concurrentChartData(runs);
fs.writeFileSync(path.join(outDir, 'scaling.dat'), data.scaling);
fs.writeFileSync(path.join(outDir, 'delay.dat'), data.delay);
process.stdout.write(text);
