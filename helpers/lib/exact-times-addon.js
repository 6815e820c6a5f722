'use strict';
// Finds and loads exact-times.node, the helper's Node-API addon that sets times to the nanosecond
// with one utimensat(2) (built from helpers/addon by CMake). It is looked for beside this file
// (where `cmake --install` puts it), then in the source tree's build/helpers/ (where the build
// makes it); VANTU_EXACT_TIMES_ADDON, when set, names the one file to load instead, and set
// empty it loads none. Without it, exact-times.js falls back on touch(1).
const path = require('node:path');

function candidates() {
  const named = process.env.VANTU_EXACT_TIMES_ADDON;
  if (named !== undefined) return named === '' ? [] : [path.resolve(named)];
  return [
    path.join(__dirname, 'exact-times.node'),
    path.join(__dirname, '..', '..', 'build', 'helpers', 'exact-times.node'),
  ];
}

// { setTimes } from the first addon that loads, or { setTimes: undefined, looked } naming the
// places tried.
function loadExactTimes() {
  const looked = candidates();
  for (const file of looked) {
    try {
      const addon = require(file);
      if (typeof addon.setTimes === 'function') return { setTimes: addon.setTimes, looked };
    } catch {
      // Missing, or built for another machine: the next place, or the fallback.
    }
  }
  return { setTimes: undefined, looked };
}

module.exports = loadExactTimes();
