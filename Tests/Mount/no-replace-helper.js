#!/usr/bin/env node
'use strict';
// The reference helper (VANTU_TEST_REAL_HELPER) with a rename that never replaces: when the new
// path names an existing item, the rename is refused with EEXIST and nothing changes, as some
// stores behave. Every other request is the reference helper's own.
const path = require('node:path');

const realHelper = path.resolve(process.env.VANTU_TEST_REAL_HELPER);
const lib = path.join(path.dirname(realHelper), 'lib');
const { DirectoryOperations } = require(path.join(lib, 'directory-operations'));
const { HelperError } = require(path.join(lib, 'helper-error'));

// Whether the helper's own getattr finds an item at the path (a missing one is answered as a
// failure, or thrown as ENOENT where a directory on the way is missing).
const getattr = DirectoryOperations.table.get('getattr');
function exists(operations, helperPath) {
  try {
    return getattr.call(operations, { op: 'getattr', path: helperPath }).failure === undefined;
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    throw error;
  }
}

const replacingRename = DirectoryOperations.table.get('rename');
DirectoryOperations.table.set('rename', function rename(request) {
  if (exists(this, request.newPath)) throw new HelperError('EEXIST', 'the new path exists');
  return replacingRename.call(this, request);
});

require(realHelper);
