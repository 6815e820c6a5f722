'use strict';
// The latency workload of compare.sh: starts a read of SLOW (whose answers delay-proxy.js holds
// back), waits until the proxy holds one (HELD exists), then times an lstat of each of COUNT
// files not looked up before, one after another, as long as the read is outstanding (at least
// one). Prints the slowest of them in milliseconds; fails when the read was never held.
//   node latency-stat.js SLOW HELD DIR COUNT
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const [slow, held, directory, countText] = process.argv.slice(2);
const count = Number(countText);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  const reader = spawn('dd', [`if=${slow}`, 'of=/dev/null', 'bs=4096', 'count=1'], {
    stdio: 'ignore',
  });
  let readDone = false;
  reader.on('exit', () => {
    readDone = true;
  });
  for (let waited = 0; !fs.existsSync(held); waited += 5) {
    if (waited > 10000 || readDone) throw new Error('the read of the slow file was never held');
    await sleep(5);
  }
  let slowest = 0;
  for (let i = 0; i < count; ++i) {
    // A stat that waited for the read's answer ends the series: later ones would not overlap it.
    if (!fs.existsSync(held)) break;
    const start = process.hrtime.bigint();
    fs.lstatSync(`${directory}/file-${String(i).padStart(6, '0')}`);
    slowest = Math.max(slowest, Number(process.hrtime.bigint() - start) / 1e6);
  }
  process.stdout.write(`${slowest.toFixed(1)}\n`);
  await new Promise((resolve) => (readDone ? resolve() : reader.on('exit', resolve)));
})().catch((error) => {
  console.error(`latency-stat: ${error.message}`);
  process.exit(1);
});
