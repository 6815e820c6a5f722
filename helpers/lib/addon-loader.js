'use strict';
// Finds and loads one of the helper's Node-API addons (built from helpers/addon by CMake). An
// addon is looked for beside this file (where `cmake --install` puts it), then in the source
// tree's build/helpers/ (where the build makes it); the environment variable named for it, when
// set, names the one file to load instead, and set empty it loads none.
const path = require('node:path');

function candidates(fileName, variable) {
  const named = process.env[variable];
  if (named !== undefined) return named === '' ? [] : [path.resolve(named)];
  return [
    path.join(__dirname, fileName),
    path.join(__dirname, '..', '..', 'build', 'helpers', fileName),
  ];
}

// { fn, looked }: the function `functionName` of the first addon that loads (undefined when none
// does), and the places tried.
function loadAddonFunction(fileName, variable, functionName) {
  const looked = candidates(fileName, variable);
  for (const file of looked) {
    try {
      const addon = require(file);
      if (typeof addon[functionName] === 'function') return { fn: addon[functionName], looked };
    } catch {
      // Missing, or built for another machine: the next place, or the caller's fallback.
    }
  }
  return { fn: undefined, looked };
}

module.exports = { loadAddonFunction };
