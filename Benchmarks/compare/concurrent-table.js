'use strict';
// Markdown tables and chart data of the parallel and latency workloads, for one run or for two
// (before and after a change: each cell then reads "before → after"). Used by summarize.js and
// before-after.js.
const { targets, shown, factor, verdict } = require('./concurrent-figures');

function speedText(speedup) {
  if (speedup === undefined) return '-';
  return speedup >= 1 ? `${speedup.toFixed(2)}× faster` : `${(1 / speedup).toFixed(2)}× slower`;
}

const row = (cells) => `| ${cells.join(' | ')} |`;
const rule = (right, left = 0) => `|---|${'---:|'.repeat(right)}${'---|'.repeat(left)}`;

// runs: [{ title, figures }] (figures as concurrentFigures gives them), one or two.
function concurrentTables(runs) {
  // One cell from every run: `pick(figures)` formatted by `format`.
  const cell = (pick, format = shown) => runs.map((run) => format(pick(run.figures))).join(' → ');
  const met = (pick) => cell(pick, verdict);
  const count = (text) => Number(text || 0).toLocaleString('en-US');
  const files = count(runs[0].figures.files);
  const passthroughFiles = count(runs[0].figures.passthroughFiles);
  const lines = [];
  if (runs.length > 1) lines.push(`Each cell: ${runs.map((run) => run.title).join(' → ')}.`, '');

  lines.push(
    row(['latency', 'vantufs', 'goal', 'met']),
    rule(1, 2),
    row([
      'unrelated stat while a 2 s read is outstanding, ms (slowest of up to 5)',
      cell((f) => f.latency.value),
      'under 50 ms',
      met((f) => f.latency.met),
    ]),
    '',
    `Scaling factors: throughput with 8 processes, each in its own directory of ${files} files, ` +
      'over that with 1 process; IOPS of 4 fio jobs over 1 job.' +
      (passthroughFiles !== files
        ? ` passthrough_ll: ${passthroughFiles} files in each directory, since it holds a ` +
          'descriptor for every inode the kernel knows and may open no more than this machine ' +
          'allows.'
        : ''),
    '',
    row(['workload', ...targets, 'goal for vantufs', 'met']),
    rule(targets.length, 2),
  );
  runs[0].figures.scale.forEach((first, i) => {
    lines.push(
      row([
        first.label,
        ...targets.map((_, t) => cell((f) => f.scale[i].factors[t], factor)),
        first.goal,
        met((f) => f.scale[i].met),
      ]),
    );
  });
  lines.push(
    '',
    `vantufs's IOPS with 4 jobs against passthrough_ll's: ` +
      `${cell((f) => f.scale.find((s) => s.name === 'randread').iops, factor)}.`,
    '',
    row(['cold listing', ...targets, 'vantufs vs passthrough_ll', 'goal', 'met']),
    rule(targets.length + 1, 2),
    row([
      `readdir and lstat of ${files} entries, ms`,
      ...targets.map((_, t) => cell((f) => f.listing.values[t])),
      cell((f) => f.listing.ratio, factor),
      'at most 3×',
      met((f) => f.listing.met),
    ]),
    '',
    'With 1 ms added to every vantufs answer (delay-proxy.js) and to every sftp message each ' +
      'way (sftp-delay.js):',
    '',
    row(['workload', 'sshfs', 'vantufs', 'vantufs vs sshfs', 'met (at least as fast)']),
    rule(3, 1),
  );
  runs[0].figures.delay.forEach((first, i) => {
    lines.push(
      row([
        `${first.label}, ${first.unit}`,
        cell((f) => f.delay[i].sshfs),
        cell((f) => f.delay[i].vantufs),
        cell((f) => f.delay[i].speedup, speedText),
        met((f) => f.delay[i].met),
      ]),
    );
  });
  lines.push('');
  return lines.join('\n');
}

// Chart data: scaling factors per workload and target (one column per target and run), and the
// speed of vantufs against sshfs under delay (one column per run).
function concurrentChartData(runs) {
  const number = (f) => (f === undefined ? '-' : f.toFixed(4));
  const scale = runs[0].figures.scale.map(
    (first, i) =>
      `"${first.name}" ${runs.flatMap((run) => run.figures.scale[i].factors.map(number)).join(' ')}`,
  );
  const delay = runs[0].figures.delay.map(
    (first, i) =>
      `"${first.name.replace(/^delay-/, '')}" ` +
      runs.map((run) => number(run.figures.delay[i].speedup)).join(' '),
  );
  return {
    scaling: `# workload, then per run: ${targets.join(' ')} (scaling factor)\n${scale.join('\n')}\n`,
    delay: `# workload, then per run: vantufs speed against sshfs under 1 ms\n${delay.join('\n')}\n`,
  };
}

module.exports = { concurrentTables, concurrentChartData };
