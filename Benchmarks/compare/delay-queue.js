'use strict';
// A first-in, first-out sender that passes each message on a fixed time after it arrived, for the
// delay proxies of compare.sh. Messages are never held behind one another: each leaves at its own
// arrival time plus the delay (timers fire on the millisecond, so a little later, never sooner),
// and those that fall due together leave in one write, in the order they came.
const { performance } = require('node:perf_hooks');

function delayedSender(write, delayMs) {
  const queue = []; // { due, bytes }, due times rising
  let timer = null;

  function flush() {
    timer = null;
    const now = performance.now();
    let count = 0;
    while (count < queue.length && queue[count].due <= now) ++count;
    if (count > 0) {
      const due = queue.splice(0, count).map((entry) => entry.bytes);
      write(due.length === 1 ? due[0] : Buffer.concat(due));
    }
    arm();
  }

  function arm() {
    if (timer !== null || queue.length === 0) return;
    timer = setTimeout(flush, Math.max(0, queue[0].due - performance.now()));
  }

  // Sends `bytes` delayMs after `arrived` (performance.now() when its last byte came).
  return function send(bytes, arrived = performance.now()) {
    if (delayMs <= 0 && queue.length === 0) {
      write(bytes);
      return;
    }
    queue.push({ due: arrived + delayMs, bytes });
    arm();
  };
}

module.exports = { delayedSender };
