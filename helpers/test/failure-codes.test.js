'use strict';
// How a thrown error becomes the failure record on the wire: the code name, and for a system
// error a message that keeps the real location of the tree private.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { HelperError, failureOf } = require('../lib/helper-error');

// What node:fs throws for an errno that libuv has no name for (EDQUOT is 122, ESTALE 116).
function unnamedSystemError(errno, syscall, path) {
  const error = new Error(`UNKNOWN: unknown error, ${syscall} '${path}'`);
  return Object.assign(error, { errno: -errno, code: 'UNKNOWN', syscall, path });
}

test('each kind of thrown error gets its code name', () => {
  let missing;
  try {
    fs.lstatSync('/nonexistent-for-a-test/real/path');
  } catch (error) {
    missing = error;
  }
  const cases = [
    [new HelperError('EBADF', 'unknown handle'), 'EBADF', 'EBADF: unknown handle, read handle 9'],
    [missing, 'ENOENT', 'ENOENT: no such file or directory, read handle 9'],
    [unnamedSystemError(122, 'write', '/real/f'), 'EDQUOT', 'EDQUOT: unknown error, read handle 9'],
    [unnamedSystemError(116, 'lstat', '/real/f'), 'ESTALE', 'ESTALE: unknown error, read handle 9'],
    // A number no system name has, and errors that are not system errors at all, are EIO.
    [unnamedSystemError(4000, 'lstat', '/real/f'), 'EIO', /^EIO: internal helper error \(UNKNOWN/],
    [new RangeError('offset out of range'), 'EIO', /^EIO: internal helper error \(offset/],
    [Object.assign(new Error('x'), { code: 'ERR_OUT_OF_RANGE' }), 'EIO', /internal helper error/],
  ];
  for (const [error, code, message] of cases) {
    const failure = failureOf(error, 'read handle 9');
    assert.equal(failure.code, code, String(error.message));
    if (message instanceof RegExp) {
      assert.match(failure.message, message);
    } else {
      assert.equal(failure.message, message);
    }
  }
});
