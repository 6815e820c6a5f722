#!/usr/bin/env node
'use strict';
// The reference helper (VANTU_TEST_REAL_HELPER) with something to say on standard error first:
// a line, one far longer than a log line may be, and, with VANTU_TEST_NOISE=fail, a complaint
// after which it exits with status 1 instead of serving.
const path = require('node:path');

process.stderr.write('noisy-helper: starting\n');
process.stderr.write(`noisy-helper: ${'x'.repeat(10000)}\n`);
if (process.env.VANTU_TEST_NOISE === 'fail') {
  process.stderr.write('noisy-helper: giving up\n');
  process.exit(1);
}
require(path.resolve(process.env.VANTU_TEST_REAL_HELPER));
