// A helper that reads its input but never answers and keeps running after it ends, until it is
// sent a signal.
'use strict';
process.stdin.resume();
process.stdin.on('end', () => {});
setInterval(() => {}, 1000);
