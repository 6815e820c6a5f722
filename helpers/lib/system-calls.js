'use strict';
// The system calls of the helper's operations, made one of two ways. Each operation is written
// once, as a generator that yields every call it makes as [name, ...arguments] and is handed its
// result (or has its error thrown in where it yielded): runSync makes the calls with node:fs's
// synchronous functions, for a helper that serves one request at a time; runAsync makes them on
// libuv's thread pool, so that many requests are under way at once while the one JavaScript
// thread keeps reading requests and writing answers. The steps between two calls run on that
// thread without interruption, so state that a step reads and changes in one go (the handle table,
// the directory cache) needs no lock.
//
// Besides node:fs's names: ['parallel', steps, limit] runs a list of generators, at most `limit`
// at once (one after another with runSync), and hands back {value} or {error} for each, in order;
// ['sleep', milliseconds] waits (blocking only with runSync); ['execFile', program, args, options]
// runs a program to its end; ['setTimes', path, atime, mtime] is the addon's utimensat(2), with
// BigInt nanoseconds or null (see exact-times-addon.js).
//
// A few calls answer from memory the kernel already holds (closing a descriptor, the status of an
// open one, the path of a descriptor in /proc/self/fd) and cost far less than the two thread
// switches of a trip through the pool: runAsync makes those synchronously too, and the addon's
// setTimes, which has no asynchronous form (one inode change, as quick as a write's). So it makes
// the status calls, reference opens and exclusive creates while that kind of call has lately
// been quick (see QuickCalls); everything else goes to the pool.
const fs = require('node:fs');
const { execFile, execFileSync } = require('node:child_process');
const { setTimes } = require('./exact-times-addon');

const sleepCell = new Int32Array(new SharedArrayBuffer(4));

const syncCalls = {
  close: fs.closeSync,
  fstat: fs.fstatSync,
  lstat: fs.lstatSync,
  stat: fs.statSync,
  open: fs.openSync,
  readlink: fs.readlinkSync,
  readdir: fs.readdirSync,
  read: fs.readSync,
  write: fs.writeSync,
  fsync: fs.fsyncSync,
  ftruncate: fs.ftruncateSync,
  mkdir: fs.mkdirSync,
  fchmod: fs.fchmodSync,
  chmod: fs.chmodSync,
  chown: fs.chownSync,
  lchown: fs.lchownSync,
  fchown: fs.fchownSync,
  unlink: fs.unlinkSync,
  rmdir: fs.rmdirSync,
  symlink: fs.symlinkSync,
  link: fs.linkSync,
  rename: fs.renameSync,
  utimes: fs.utimesSync,
  setTimes,
  statfs: fs.statfsSync,
  execFile: execFileSync,
  sleep: (milliseconds) => {
    Atomics.wait(sleepCell, 0, 0, milliseconds);
  },
};

// The calls are made without spreading their arguments: this runs for every request of a helper
// that serves one at a time, where each microsecond shows.
function runSync(steps) {
  let step = steps.next();
  while (!step.done) {
    const call = step.value;
    let value;
    try {
      if (call[0] === 'parallel') value = runEachSync(call[1]);
      else value = syncCalls[call[0]](call[1], call[2], call[3], call[4], call[5]);
    } catch (error) {
      step = steps.throw(error);
      continue;
    }
    step = steps.next(value);
  }
  return step.value;
}

function runEachSync(list) {
  return list.map((steps) => {
    try {
      return { value: runSync(steps) };
    } catch (error) {
      return { error };
    }
  });
}

// The call as a promise of its result. node:fs's asynchronous lstat has no throwIfNoEntry: its
// ENOENT is turned into the undefined that the synchronous one answers.
function callAsync(name, args) {
  if (name === 'sleep') return new Promise((resolve) => setTimeout(resolve, args[0]));
  return new Promise((resolve, reject) => {
    const done = (error, value) => {
      if (error === null || error === undefined) resolve(value);
      else if (name === 'lstat' && args[1]?.throwIfNoEntry === false && error.code === 'ENOENT')
        resolve(undefined);
      else reject(error);
    };
    if (name === 'execFile') execFile(...args, (error) => done(error));
    else fs[name](...args, done);
  });
}

const descriptorPath = /^\/proc\/self\/fd\/\d+$/;

function isQuick(name, args) {
  return (
    name === 'close' ||
    name === 'fstat' ||
    name === 'setTimes' ||
    (name === 'readlink' && args.length === 1 && descriptorPath.test(args[0]))
  );
}

const O_PATH = 0o10000000; // Linux only, and not among node's constants
const { O_CREAT, O_EXCL } = fs.constants;

// The calls that may be made at once: those that never wait for another program. Opening an
// existing file, removing, renaming or changing an existing item may wait for a lease or a
// delegation that another program holds on it (up to the kernel's lease-break-time, 45 s by
// default): made at once, that wait would hold up every request, so those always go to the pool,
// as reads, writes, syncs and listings do. A status, a link's text, a reference (O_PATH), an
// exclusive create, and the owner and mode of what was just made wait for nobody.
const atOnceWhenQuick = {
  lstat: () => true,
  stat: () => true,
  readlink: () => true,
  fchown: () => true,
  fchmod: () => true,
  open: (args) => (args[1] & O_PATH) !== 0 || (args[1] & (O_CREAT | O_EXCL)) === (O_CREAT | O_EXCL),
};

// Which of those calls are made at once. A local file system answers them from its caches in a
// few microseconds, while a trip through the pool costs the JavaScript thread a wake-up of a pool
// thread and the handling of its completion, tens of microseconds on a busy machine: with many
// requests under way that thread, not the file system, would set the pace. Each kind of call is
// timed when made at once; while its recent average (weighted 1/8 to the newest) stays under
// `quickNanoseconds` it is made at once again, and once above (a cold cache, a slow disk, a
// network file system), it goes to the pool, so that one slow call holds up no other request,
// and only every `probeEvery`-th call of that kind is made at once to see whether it has become
// quick again.
class QuickCalls {
  constructor(quickNanoseconds = 50000n, probeEvery = 64) {
    this.quickNanoseconds = quickNanoseconds;
    this.probeEvery = probeEvery;
    // name -> {average: nanoseconds, onPool: calls sent to the pool since the last made at once}
    this.kinds = new Map();
  }

  kindOf(name) {
    let kind = this.kinds.get(name);
    if (kind === undefined) {
      kind = { average: 0n, onPool: 0 };
      this.kinds.set(name, kind);
    }
    return kind;
  }

  // Whether the next call of this name, with these arguments, is made at once.
  atOnce(name, args) {
    const eligible = atOnceWhenQuick[name];
    if (eligible === undefined || !eligible(args)) return false;
    const kind = this.kindOf(name);
    if (kind.average < this.quickNanoseconds) return true;
    if (++kind.onPool < this.probeEvery) return false;
    kind.onPool = 0;
    return true;
  }

  // Records how long a call made at once took.
  took(name, nanoseconds) {
    const kind = this.kindOf(name);
    kind.average += (nanoseconds - kind.average) / 8n;
  }
}

const quickCalls = new QuickCalls();

// The call made at once, timed for quickCalls, with node:fs's synchronous functions.
function callTimed(name, args) {
  const start = process.hrtime.bigint();
  try {
    return syncCalls[name](...args);
  } finally {
    quickCalls.took(name, process.hrtime.bigint() - start);
  }
}

async function runAsync(steps) {
  let step = steps.next();
  while (!step.done) {
    const [name, ...args] = step.value;
    let value;
    try {
      if (isQuick(name, args)) value = syncCalls[name](...args);
      else if (name === 'parallel') value = await runEachAsync(args[0], args[1]);
      else if (quickCalls.atOnce(name, args)) value = callTimed(name, args);
      else value = await callAsync(name, args);
    } catch (error) {
      step = steps.throw(error);
      continue;
    }
    step = steps.next(value);
  }
  return step.value;
}

// Runs the generators of `list` with at most `limit` under way: each that ends makes room for the
// next, so one slow call holds up no more than its own place.
async function runEachAsync(list, limit = list.length) {
  const outcomes = new Array(list.length);
  let next = 0;
  const lane = async () => {
    while (next < list.length) {
      const index = next++;
      try {
        outcomes[index] = { value: await runAsync(list[index]) };
      } catch (error) {
        outcomes[index] = { error };
      }
    }
  };
  const lanes = [];
  for (let i = 0; i < Math.min(limit, list.length); i++) lanes.push(lane());
  await Promise.all(lanes);
  return outcomes;
}

module.exports = { runSync, runAsync, QuickCalls };
