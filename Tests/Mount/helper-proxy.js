'use strict';
// What the test proxies in front of the reference helper share: starting the real helper
// (VANTU_TEST_REAL_HELPER) with its standard error shared, and reading a stream line by line.
const { spawn } = require('node:child_process');
const path = require('node:path');

// The proxies read and write whole lines only, so the real helper is kept from offering
// "binary-data", whose raw bytes are not lines; it offers all else it has, or what the test asks.
function startRealHelper() {
  const helper = path.resolve(process.env.VANTU_TEST_REAL_HELPER);
  const { implemented } = require(path.join(path.dirname(helper), 'lib', 'offered-extensions.js'));
  const offered = process.env.VANTU_HELPER_EXTENSIONS ??
    implemented.filter((name) => name !== 'binary-data').join(',');
  return spawn(process.execPath, [helper], {
    env: { ...process.env, VANTU_HELPER_EXTENSIONS: offered },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
}

// Calls onLine with each line of the stream, without its newline.
function lines(stream, onLine) {
  let pending = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf('\n')) >= 0) {
      onLine(pending.slice(0, newline));
      pending = pending.slice(newline + 1);
    }
  });
}

module.exports = { startRealHelper, lines };
