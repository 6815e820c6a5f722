'use strict';
// Setting times to the nanosecond. node:fs takes times as seconds in a double and libuv keeps only
// whole microseconds of them, so a time with nanoseconds cannot be set through it. With the
// helper's addon (exact-times.node, see exact-times-addon.js) each change is one utimensat(2)
// with the times as nanoseconds, a time left as it is untouched. Without it the times are set
// through node:fs (exact for whole microseconds, the common case of times copied from other
// systems), checked against the file's status read to the nanosecond, and only a time that did
// not land exactly is set once more by touch(1), which takes the time as text and calls
// utimensat with every digit of it: a program started for each such time, about 3 ms. touch is
// run without a shell, from a fixed path, on the /proc path of a descriptor this process already
// holds (it reaches exactly that inode, as every other operation does) and with a time this side
// wrote: nothing from a request reaches its command line as text. setExactModificationTime and
// setExactTimes are generators of system calls (see system-calls.js).
const fs = require('node:fs');
const path = require('node:path');
const { HelperError } = require('./helper-error');
const addon = require('./exact-times-addon');

const billion = 1000000000n;
const touchProgram = ['/usr/bin/touch', '/bin/touch'].find((path) => fs.existsSync(path));

// The text of a time for touch -d: @SECONDS.FRACTION, where a time before 1970 is written as its
// negative distance from the epoch (touch reads @-1.25 as 1.25 s before it).
function touchTime(nanoseconds) {
  const negative = nanoseconds < 0n;
  const distance = negative ? -nanoseconds : nanoseconds;
  const fraction = String(distance % billion).padStart(9, '0');
  return `@${negative ? '-' : ''}${distance / billion}.${fraction}`;
}

// The same item's path as a child process sees it: /proc/self would be the child's own table.
function pathForChild(item) {
  const parts = /^\/proc\/self\/fd\/(\d+)$/.exec(item);
  if (parts === null) throw new HelperError('EIO', 'cannot name the item for touch');
  return `/proc/${process.pid}/fd/${parts[1]}`;
}

// A time in nanoseconds (a BigInt since 1970) as the numeric text node:fs takes: whole
// microseconds, which libuv then cuts to exactly those microseconds (the half microsecond more
// keeps the double's error from cutting one too few).
function libuvText(nanoseconds) {
  const seconds = nanoseconds / billion - (nanoseconds % billion < 0n ? 1n : 0n);
  const fraction = nanoseconds - seconds * billion;
  if (seconds < 0n) return String(Number(nanoseconds) / 1e9);
  return `${seconds}.${String(fraction / 1000n).padStart(6, '0')}5`;
}

// Sets the item's access time to atimeSeconds (numeric text, as node:fs takes it) and its
// modification time to `nanoseconds` (a BigInt since 1970). `item` is a /proc/self/fd path.
function* setExactModificationTime(item, atimeSeconds, nanoseconds) {
  if (addon.setTimes !== undefined) {
    yield ['setTimes', item, null, nanoseconds];
    return;
  }
  yield ['utimes', item, atimeSeconds, libuvText(nanoseconds)];
  yield* landExactly(item, { mtime: nanoseconds });
}

// Sets both times of the item: `atime` and `mtime` are BigInt nanoseconds since 1970. Those named
// in `exact` ("atime", "mtime") are made to land to the nanosecond; the others are kept to the
// microsecond, as node:fs sets them (a time kept as it was, say).
function* setExactTimes(item, atime, mtime, exact) {
  if (addon.setTimes !== undefined) {
    yield ['setTimes', item, atime, mtime];
    return;
  }
  yield ['utimes', item, libuvText(atime), libuvText(mtime)];
  const wanted = {};
  if (exact.includes('atime')) wanted.atime = atime;
  if (exact.includes('mtime')) wanted.mtime = mtime;
  yield* landExactly(item, wanted);
}

let fallbackNoted = false;

// Says once, on standard error (which vantufs logs as the helper's), that times take touch here.
function noteFallback() {
  if (fallbackNoted) return;
  fallbackNoted = true;
  const looked = addon.looked.length > 0 ? addon.looked.join(', ') : 'nowhere';
  process.stderr.write(
    `${path.basename(process.argv[1] ?? 'helper')}: no exact-times.node (looked in ${looked}): ` +
      'each time with nanoseconds is set by running touch, about 3 ms each\n',
  );
}

// Sets again, with touch, each wanted time that the item does not have to the nanosecond.
function* landExactly(item, wanted) {
  const times = Object.entries(wanted);
  if (times.length === 0) return;
  const stats = yield ['stat', item, { bigint: true }];
  for (const [which, nanoseconds] of times) {
    if ((which === 'atime' ? stats.atimeNs : stats.mtimeNs) === nanoseconds) continue;
    noteFallback();
    if (touchProgram === undefined) {
      throw new HelperError('EIO', 'no touch program to set a time to the nanosecond');
    }
    try {
      // -a or -m: that time only, the other one set above stays; -c: never create.
      yield [
        'execFile',
        touchProgram,
        ['-c', which === 'atime' ? '-a' : '-m', '-d', touchTime(nanoseconds), pathForChild(item)],
        { stdio: 'ignore', env: { LC_ALL: 'C', TZ: 'UTC' } },
      ];
    } catch {
      throw new HelperError(
        'EIO',
        `touch could not set the ${which === 'atime' ? 'access' : 'modification'} time`,
      );
    }
  }
  // A file system with a coarser clock keeps what it can: that is not an error.
}

module.exports = { setExactModificationTime, setExactTimes, touchTime };
