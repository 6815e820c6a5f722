'use strict';
// Finds and loads pipe-look.node, the helper's Node-API addon whose readNow(fd, buffer, offset,
// length) reads a non-blocking descriptor and gives -1, not an exception, when nothing is there
// (built from helpers/addon by CMake). It is looked for beside this file (where `cmake --install`
// puts it), then in the source tree's build/helpers/ (where the build makes it);
// VANTU_PIPE_LOOK_ADDON, when set, names the one file to load instead, and set empty it loads
// none. Without it, line-channel.js looks through node:fs.
const path = require('node:path');

function candidates() {
  const named = process.env.VANTU_PIPE_LOOK_ADDON;
  if (named !== undefined) return named === '' ? [] : [path.resolve(named)];
  return [
    path.join(__dirname, 'pipe-look.node'),
    path.join(__dirname, '..', '..', 'build', 'helpers', 'pipe-look.node'),
  ];
}

// { readNow } from the first addon that loads, or { readNow: undefined }.
function loadPipeLook() {
  for (const file of candidates()) {
    try {
      const addon = require(file);
      if (typeof addon.readNow === 'function') return { readNow: addon.readNow };
    } catch {
      // Missing, or built for another machine: the next place, or node:fs.
    }
  }
  return { readNow: undefined };
}

module.exports = loadPipeLook();
