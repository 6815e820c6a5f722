'use strict';
// The parallel and latency figures of one compare.sh run, read from its results.tsv: medians,
// scaling factors and the goals they are held to. summarize.js prints them for one run,
// before-after.js for two runs side by side.
const fs = require('node:fs');

const targets = ['native', 'passthrough_ll', 'sshfs', 'vantufs'];

function median(values) {
  if (values === undefined || values.length === 0) return undefined;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// "workload/target" -> median of its rounds, and the file count of the run.
function readMedians(resultsFile) {
  const values = new Map();
  let files = '';
  let passthroughFiles = '';
  for (const line of fs.readFileSync(resultsFile, 'utf8').split('\n')) {
    const fields = line.split('\t');
    if (fields[0] === 'files') files = fields[1];
    if (fields[0] === 'passthrough_ll parallel files') passthroughFiles = fields[1];
    if (fields.length !== 4 || !/^\d+$/.test(fields[0])) continue;
    const value = Number(fields[3]);
    if (!Number.isFinite(value)) continue;
    const key = `${fields[1]}/${fields[2]}`;
    if (!values.has(key)) values.set(key, []);
    values.get(key).push(value);
  }
  const medians = new Map([...values].map(([key, list]) => [key, median(list)]));
  return {
    get: (work, target) => medians.get(`${work}/${target}`),
    files,
    passthroughFiles: passthroughFiles || files,
  };
}

const ratio = (a, b) => (a === undefined || b === undefined || b <= 0 ? undefined : a / b);

// What scales with the count of processes or jobs: [name, label, figure at 1, figure at many].
const scaling = [
  ['create', 'create, 8 processes / 1', 'parmeta-1-create', 'parmeta-8-create'],
  ['stat', 'cold stat, 8 processes / 1', 'parmeta-1-stat', 'parmeta-8-stat'],
  ['unlink', 'unlink, 8 processes / 1', 'parmeta-1-unlink', 'parmeta-8-unlink'],
  ['randread', 'random 4 KiB reads, 4 jobs / 1', 'randread-4k-cold-1j', 'randread-4k-cold-4j'],
];
// Under 1 ms of delay: [name, label, unit, higher is better].
const delayed = [
  ['delay-create', 'create 1,000 files', 'ms', false],
  ['delay-stat-cold', 'stat 1,000 files, cold', 'ms', false],
  ['delay-seqread-cold', 'sequential read of 64 MiB, cold', 'MiB/s', true],
  ['delay-par4read-cold', '4 parallel sequential readers, cold', 'MiB/s', true],
];

// Every figure of the run, with whether each goal is met (undefined: not measured).
function concurrentFigures(m) {
  const latency = m.get('stat-during-read', 'vantufs-slowread');
  const scale = scaling.map(([name, label, one, many]) => {
    const factors = targets.map((target) => ratio(m.get(many, target), m.get(one, target)));
    const [, passthrough, , vantufs] = factors;
    let met;
    if (name === 'randread') {
      const iops = ratio(m.get(many, 'vantufs'), m.get(many, 'passthrough_ll'));
      met = vantufs === undefined || iops === undefined ? undefined : vantufs >= 3 && iops >= 1;
      return { name, label, factors, iops, met, goal: 'at least 3x, and 1.0x passthrough_ll IOPS' };
    }
    met =
      vantufs === undefined || passthrough === undefined
        ? undefined
        : vantufs >= 4 && vantufs >= passthrough;
    return { name, label, factors, met, goal: "at least 4x and passthrough_ll's factor" };
  });
  const listing = targets.map((target) => m.get('liststat-cold', target));
  const listingRatio = ratio(listing[3], listing[1]);
  const delay = delayed.map(([name, label, unit, higher]) => {
    const sshfs = m.get(name, 'sshfs-delay');
    const vantufs = m.get(name, 'vantufs-delay');
    // How many times faster vantufs is than sshfs.
    const speedup = higher ? ratio(vantufs, sshfs) : ratio(sshfs, vantufs);
    return { name, label, unit, sshfs, vantufs, speedup, met: speedup && speedup >= 1 };
  });
  return {
    files: m.files,
    passthroughFiles: m.passthroughFiles,
    latency: { value: latency, met: latency === undefined ? undefined : latency < 50 },
    scale,
    listing: {
      values: listing,
      ratio: listingRatio,
      met: listingRatio === undefined ? undefined : listingRatio <= 3,
    },
    delay,
  };
}

function shown(value, digits = 2) {
  if (value === undefined) return '-';
  if (value >= 100) return Math.round(value).toLocaleString('en-US');
  return value >= 10 ? value.toFixed(1) : value.toFixed(digits);
}
const factor = (value) => (value === undefined ? '-' : `${value.toFixed(2)}×`);
const verdict = (met) => (met === undefined ? 'not measured' : met ? 'met' : 'NOT met');

module.exports = { targets, readMedians, concurrentFigures, shown, factor, verdict, median };
