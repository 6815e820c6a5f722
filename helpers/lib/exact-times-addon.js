'use strict';
// exact-times.node, the addon that sets times to the nanosecond with one utimensat(2), or
// nothing (VANTU_EXACT_TIMES_ADDON names another file, or none when set empty; see
// addon-loader.js). Without it, exact-times.js falls back on touch(1).
const { loadAddonFunction } = require('./addon-loader');

// { setTimes, looked }: setTimes is undefined when no addon loads; looked names the places tried.
const { fn, looked } = loadAddonFunction('exact-times.node', 'VANTU_EXACT_TIMES_ADDON', 'setTimes');
module.exports = { setTimes: fn, looked };
