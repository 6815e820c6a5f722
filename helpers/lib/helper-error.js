'use strict';
// The helper's own refusals (bad arguments, confinement, unknown handles), thrown like the errors
// of node:fs so that one function turns either kind into a protocol failure.

const { errno: systemErrnos } = require('node:os').constants;

class HelperError extends Error {
  constructor(code, reason) {
    super(`${code}: ${reason}`);
    this.code = code;
    this.reason = reason;
  }
}

// A failure record for the wire: the POSIX code name, and a message that names the operation and
// what it was about (`where`, such as "getattr '/a/b'") instead of the real location of the tree,
// which the other side has no use for.
function failureOf(error, where) {
  if (error instanceof HelperError) {
    return { code: error.code, message: `${error.message}, ${where}` };
  }
  const code = systemCodeOf(error);
  if (code !== undefined) {
    // node:fs writes "ENOENT: no such file or directory, lstat '/real/path'": keep the first part.
    const text = String(error.message).replace(/^UNKNOWN:/, `${code}:`);
    const cut = text.indexOf(', ');
    return { code, message: `${cut >= 0 ? text.slice(0, cut) : text}, ${where}` };
  }
  return { code: 'EIO', message: `EIO: internal helper error (${error.message}), ${where}` };
}

// The POSIX code name of a system call's failure. libuv has no name for a few errno values
// (EDQUOT and ESTALE among them); node:fs then says "UNKNOWN" but keeps the number, negated, in
// errno, and the system's own table names it.
function systemCodeOf(error) {
  if (typeof error.code === 'string' && /^E[A-Z0-9]+$/.test(error.code)) return error.code;
  if (error.code === 'UNKNOWN' && Number.isInteger(error.errno)) {
    for (const [name, number] of Object.entries(systemErrnos)) {
      if (number === -error.errno) return name;
    }
  }
  return undefined;
}

module.exports = { HelperError, failureOf };
