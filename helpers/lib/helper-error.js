'use strict';
// The helper's own refusals (bad arguments, confinement, unknown handles), thrown like the errors
// of node:fs so that one function turns either kind into a protocol failure.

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
  if (typeof error.code === 'string' && /^E[A-Z0-9]+$/.test(error.code)) {
    // node:fs writes "ENOENT: no such file or directory, lstat '/real/path'": keep the first part.
    const text = String(error.message);
    const cut = text.indexOf(', ');
    return { code: error.code, message: `${cut >= 0 ? text.slice(0, cut) : text}, ${where}` };
  }
  return { code: 'EIO', message: `EIO: internal helper error (${error.message}), ${where}` };
}

module.exports = { HelperError, failureOf };
