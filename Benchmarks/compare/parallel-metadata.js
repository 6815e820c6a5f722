'use strict';
// The parallel metadata workload of compare.sh: P processes, each in its own directory DIR/p<i>,
// create N empty files (one open and close each), then, after the kernel's caches are dropped,
// lstat each of them, then unlink them. Every phase starts in all processes at once and ends when
// the last is done; prints each phase's throughput over all processes, in operations per second:
//   node parallel-metadata.js DIR P N        ->  create=OPS stat=OPS unlink=OPS
// Dropping the caches needs root; without it the stat phase is warm, and says so on stderr.
const { fork } = require('node:child_process');
const fs = require('node:fs');

const { O_CREAT, O_EXCL, O_WRONLY } = fs.constants;
const names = (directory, count) =>
  Array.from({ length: count }, (_, i) => `${directory}/file-${String(i).padStart(6, '0')}`);

if (process.argv[2] === '--worker') {
  const directory = process.argv[3];
  const files = names(directory, Number(process.argv[4]));
  const phases = {
    create() {
      for (const name of files) fs.closeSync(fs.openSync(name, O_CREAT | O_EXCL | O_WRONLY, 0o644));
    },
    stat() {
      for (const name of files) {
        if (!fs.lstatSync(name).isFile()) throw new Error(`${name} is not a file`);
      }
    },
    unlink() {
      for (const name of files) fs.unlinkSync(name);
    },
  };
  fs.mkdirSync(directory, { recursive: true });
  process.on('message', (phase) => {
    phases[phase]();
    process.send(phase);
  });
  process.send('ready');
} else {
  const [directory, processText, countText] = process.argv.slice(2);
  const processes = Number(processText);
  const count = Number(countText);
  if (!directory || !(processes >= 1) || !(count >= 1)) {
    console.error('usage: parallel-metadata.js DIR PROCESSES FILES');
    process.exit(2);
  }
  const workers = Array.from({ length: processes }, (_, i) =>
    fork(__filename, ['--worker', `${directory}/p${i}`, String(count)]),
  );
  for (const worker of workers) {
    worker.on('exit', (code) => {
      if (code !== 0) {
        console.error(`parallel-metadata: a worker failed (${code})`);
        process.exit(1);
      }
    });
  }
  // Resolves when every worker has sent `word`.
  const all = (word) =>
    Promise.all(
      workers.map(
        (worker) =>
          new Promise((resolve) => {
            const heard = (message) => {
              if (message !== word) return;
              worker.off('message', heard);
              resolve();
            };
            worker.on('message', heard);
          }),
      ),
    );
  const dropCaches = () => {
    try {
      fs.writeFileSync('/proc/sys/vm/drop_caches', '3');
    } catch (error) {
      console.error(
        `parallel-metadata: caches not dropped (${error.code}): the stat phase is warm`,
      );
    }
  };
  (async () => {
    await all('ready');
    const figures = [];
    for (const phase of ['create', 'stat', 'unlink']) {
      if (phase === 'stat') {
        require('node:child_process').execFileSync('sync');
        dropCaches();
      }
      const done = all(phase);
      const start = process.hrtime.bigint();
      for (const worker of workers) worker.send(phase);
      await done;
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      figures.push(`${phase}=${((processes * count) / seconds).toFixed(0)}`);
    }
    for (const worker of workers) worker.disconnect();
    process.stdout.write(`${figures.join(' ')}\n`);
  })();
}
