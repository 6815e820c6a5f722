'use strict';
// Markdown tables and chart data of the parallel and latency workloads, for one run or for two
// (before and after a change). Used by summarize.js and before-after.js.
const { targets, shown, factor, verdict } = require('./concurrent-figures');

const scaleCell = (f) => factor(f);

// runs: [{ title, figures }] (figures as concurrentFigures gives them), one or two.
function concurrentTables(runs) {
  const two = runs.length > 1;
  const heads = (names) =>
    runs.flatMap((run) => names.map((n) => (two ? `${n}, ${run.title}` : n)));
  const files = runs[0].figures.files ? Number(runs[0].figures.files).toLocaleString('en-US') : 'N';
  const lines = [];
  const goalCell = (pick) => runs.map((run) => verdict(pick(run.figures))).join(two ? ' → ' : '');

  lines.push(
    '| latency | ' +
      heads(['vantufs']).join(' | ') +
      ' | goal | ' +
      (two ? 'met (before → after)' : 'met') +
      ' |',
    '|---|' +
      heads(['x'])
        .map(() => '---:')
        .join('|') +
      '|---|---|',
    `| unrelated stat while a 2 s read is outstanding, ms (slowest of up to 5) | ` +
      runs.map((run) => shown(run.figures.latency.value)).join(' | ') +
      ` | under 50 ms | ${goalCell((f) => f.latency.met)} |`,
    '',
  );

  lines.push(
    `Scaling factors (throughput with 8 processes, each its own directory of ${files} files, ` +
      'over 1 process; IOPS of 4 fio jobs over 1):',
    '',
    '| workload | ' + heads(targets).join(' | ') + ' | goal for vantufs | met |',
    '|---|' +
      heads(targets)
        .map(() => '---:')
        .join('|') +
      '|---|---|',
  );
  for (let i = 0; i < runs[0].figures.scale.length; ++i) {
    const row = runs[0].figures.scale[i];
    const cells = runs.flatMap((run) => run.figures.scale[i].factors.map(scaleCell));
    lines.push(
      `| ${row.label} | ${cells.join(' | ')} | ${row.goal} | ` +
        `${goalCell((f) => f.scale[i].met)} |`,
    );
  }
  const iops = runs.map((run) => run.figures.scale.find((s) => s.name === 'randread').iops);
  lines.push(
    '',
    `vantufs's IOPS with 4 jobs against passthrough_ll's: ${iops.map(factor).join(' → ')}.`,
    '',
  );

  lines.push(
    '| cold listing | ' +
      heads(targets).join(' | ') +
      ' | vantufs vs passthrough_ll | goal | met |',
    '|---|' +
      heads(targets)
        .map(() => '---:')
        .join('|') +
      '|---:|---|---|',
    `| readdir and lstat of ${files} entries, ms | ` +
      runs.flatMap((run) => run.figures.listing.values.map((v) => shown(v))).join(' | ') +
      ` | ${runs.map((run) => factor(run.figures.listing.ratio)).join(' → ')} | at most 3× | ` +
      `${goalCell((f) => f.listing.met)} |`,
    '',
  );

  lines.push(
    'With 1 ms added to every vantufs answer and to every sftp message each way:',
    '',
    '| workload | ' +
      heads(['sshfs', 'vantufs']).join(' | ') +
      ' | vantufs vs sshfs | met (at least as fast) |',
    '|---|' +
      heads(['a', 'b'])
        .map(() => '---:')
        .join('|') +
      '|---:|---|',
  );
  for (let i = 0; i < runs[0].figures.delay.length; ++i) {
    const row = runs[0].figures.delay[i];
    const cells = runs.flatMap((run) => [
      shown(run.figures.delay[i].sshfs),
      shown(run.figures.delay[i].vantufs),
    ]);
    const speedups = runs.map((run) => {
      const s = run.figures.delay[i].speedup;
      if (s === undefined) return '-';
      return s >= 1 ? `${s.toFixed(2)}× faster` : `${(1 / s).toFixed(2)}× slower`;
    });
    lines.push(
      `| ${row.label}, ${row.unit} | ${cells.join(' | ')} | ${speedups.join(' → ')} | ` +
        `${goalCell((f) => f.delay[i].met)} |`,
    );
  }
  lines.push('');
  return lines.join('\n');
}

// Chart data: scaling factors per workload and target (one column per target and run), and the
// speed of vantufs against sshfs under delay (one column per run).
function concurrentChartData(runs) {
  const scale = runs[0].figures.scale.map(
    (row, i) =>
      `"${row.name}" ` +
      runs
        .flatMap((run) => run.figures.scale[i].factors)
        .map((f) => (f === undefined ? '-' : f.toFixed(4)))
        .join(' '),
  );
  const delay = runs[0].figures.delay.map(
    (row, i) =>
      `"${row.name.replace(/^delay-/, '')}" ` +
      runs
        .map((run) => run.figures.delay[i].speedup)
        .map((f) => (f === undefined ? '-' : f.toFixed(4)))
        .join(' '),
  );
  return {
    scaling: `# workload, then per run: ${targets.join(' ')} (scaling factor)\n${scale.join('\n')}\n`,
    delay: `# workload, then per run: vantufs speed against sshfs under 1 ms\n${delay.join('\n')}\n`,
  };
}

module.exports = { concurrentTables, concurrentChartData };
