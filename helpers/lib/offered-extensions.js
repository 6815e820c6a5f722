'use strict';
// The protocol extensions this helper offers in its ping answer. All it implements by default;
// VANTU_HELPER_EXTENSIONS=none offers none, and a comma list offers those of its names that are
// implemented, so that the other side's base-protocol paths can be tried against this helper.

const implemented = [
  'truncate',
  'space',
  'mode',
  'symlink',
  'exclusive',
  'open-record',
  'nanoseconds',
  'binary-data',
  'concurrent',
  'link',
  'owner',
  'times',
  'xattr',
  'setattr',
  'shared-descriptors',
];

// With "concurrent" offered, the number of requests served at once, offered beside the list: as
// many as keep a disk busy and the thread pool (one thread for each) small.
const concurrency = 64;

function offeredExtensions(setting) {
  if (setting === undefined) return [...implemented];
  const wanted = new Set(setting.split(',').map((name) => name.trim()));
  return implemented.filter((name) => wanted.has(name));
}

module.exports = { offeredExtensions, implemented, concurrency };
