'use strict';
// Status records as the other side reads them: {path, name, isDirectory, size, modifiedAt}.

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

function baseName(helperPath) {
  return helperPath === '/' ? '/' : helperPath.slice(helperPath.lastIndexOf('/') + 1);
}

function statusRecord(helperPath, stats) {
  return {
    path: helperPath,
    name: baseName(helperPath),
    isDirectory: stats.isDirectory(),
    size: stats.size,
    modifiedAt: sharedDate(stats.mtimeMs),
  };
}

module.exports = { statusRecord, sharedDate, parseSharedDate };
