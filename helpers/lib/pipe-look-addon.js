'use strict';
// pipe-look.node, the addon whose readNow(fd, buffer, offset, length) reads a non-blocking
// descriptor and gives -1, not an exception, when nothing is there, or nothing
// (VANTU_PIPE_LOOK_ADDON names another file, or none when set empty; see addon-loader.js).
// Without it, line-channel.js looks through node:fs.
const { loadAddonFunction } = require('./addon-loader');

// { readNow }: undefined when no addon loads.
module.exports = {
  readNow: loadAddonFunction('pipe-look.node', 'VANTU_PIPE_LOOK_ADDON', 'readNow').fn,
};
