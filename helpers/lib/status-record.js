'use strict';
// Status records as the other side reads them: {path, name, isDirectory, size, modifiedAt}, and
// the members of the extensions offered.

// The shared date form: three fractional digits and Z, as Date.prototype.toISOString writes for
// years 0 to 9999. A time outside that range is left out, which the reader takes as "unknown".
function sharedDate(milliseconds) {
  const date = new Date(Math.floor(milliseconds));
  const year = date.getUTCFullYear();
  if (!(year >= 0 && year <= 9999)) return undefined;
  return date.toISOString();
}

const sharedDatePattern = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

// Milliseconds since 1970 from text in the shared form, or NaN for anything else.
function parseSharedDate(text) {
  if (typeof text !== 'string' || !sharedDatePattern.test(text)) return NaN;
  return Date.parse(text);
}

const nanosecondDatePattern = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{1,9})Z$/;

// Nanoseconds since 1970 (a BigInt) from text in the shared form with one to nine fractional
// digits, or undefined for anything else.
function parseNanosecondDate(text) {
  const parts = typeof text === 'string' ? nanosecondDatePattern.exec(text) : null;
  if (parts === null) return undefined;
  const milliseconds = Date.parse(`${parts[1]}Z`);
  // Date.parse rolls a day past the month's end (February 30) into the next month.
  if (Number.isNaN(milliseconds) || sharedDate(milliseconds)?.slice(0, 19) !== parts[1]) {
    return undefined;
  }
  return BigInt(milliseconds) * 1000000n + BigInt(parts[2].padEnd(9, '0'));
}

// The shared form with nine fractional digits, from nanoseconds since 1970.
function nanosecondDate(nanoseconds) {
  const fraction = ((nanoseconds % 1000000000n) + 1000000000n) % 1000000000n;
  const whole = sharedDate(millisecondsBelow(nanoseconds - fraction));
  if (whole === undefined) return undefined;
  return `${whole.slice(0, 19)}.${String(fraction).padStart(9, '0')}Z`;
}

const largestFileId = BigInt(Number.MAX_SAFE_INTEGER);

function baseName(helperPath) {
  return helperPath === '/' ? '/' : helperPath.slice(helperPath.lastIndexOf('/') + 1);
}

// Whole milliseconds at or below a time in nanoseconds. Not from mtimeMs: that double is some
// 240 ns coarse today, so 1700000000.9999999 s is already 1700000001000 ms, a time in the next
// second.
function millisecondsBelow(nanoseconds) {
  const milliseconds = nanoseconds / 1000000n; // toward zero
  return Number(nanoseconds < milliseconds * 1000000n ? milliseconds - 1n : milliseconds);
}

// From status read with {bigint: true}. `withMode`: with "mode" offered, the record also carries
// the permission bits. `withLinks`: with "symlink" offered, a link is typed as one (its size is
// the length of its target). `withNanoseconds`: with "nanoseconds" offered, the time has nine
// fractional digits. `withLinkCounts`: with "link" offered, the link count and the inode number
// as "links" and "fileId" (left out for an inode number that a JSON number cannot carry exactly,
// so that two files never share one). `withAllocation`: with "space" offered, the bytes the file
// system allocates for the file. `withOwner`: with "owner" offered, the owner and group ("uid",
// "gid"). `withTimes`: with "times" offered, the access and change times too.
function statusRecord(
  helperPath,
  stats,
  withMode = false,
  withLinks = false,
  withNanoseconds = false,
  { withLinkCounts = false, withAllocation = false, withOwner = false, withTimes = false } = {},
) {
  const dateOf = (nanoseconds) =>
    withNanoseconds ? nanosecondDate(nanoseconds) : sharedDate(millisecondsBelow(nanoseconds));
  const record = {
    path: helperPath,
    name: baseName(helperPath),
    isDirectory: stats.isDirectory(),
    size: Number(stats.size),
    modifiedAt: dateOf(stats.mtimeNs),
  };
  if (withMode) record.mode = Number(stats.mode) & 0o7777;
  if (withLinks && stats.isSymbolicLink()) record.type = 'symlink';
  if (withLinkCounts) {
    record.links = Number(stats.nlink);
    if (stats.ino <= largestFileId) record.fileId = Number(stats.ino);
  }
  if (withAllocation) record.allocatedBytes = Number(stats.blocks * 512n);
  if (withOwner) {
    record.uid = Number(stats.uid);
    record.gid = Number(stats.gid);
  }
  if (withTimes) {
    record.accessedAt = dateOf(stats.atimeNs);
    record.changedAt = dateOf(stats.ctimeNs);
  }
  return record;
}

module.exports = {
  statusRecord,
  sharedDate,
  nanosecondDate,
  parseSharedDate,
  parseNanosecondDate,
};
