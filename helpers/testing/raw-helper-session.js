'use strict';
// Test support: runs the reference helper and reads its output as bytes, so that tests can take
// an answer line and then exactly the raw bytes that follow it ("binary-data"), and send request
// lines with raw bytes after them in whatever chunks they choose.
const { spawn } = require('node:child_process');
const { helperPath } = require('./helper-session');

class RawHelperSession {
  constructor(root, environment = {}) {
    this.child = spawn(process.execPath, [helperPath], {
      env: { ...process.env, ...environment, VANTU_REPO_ROOT: root },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.received = Buffer.alloc(0);
    this.waiter = null;
    this.ended = false;
    this.child.stdout.on('data', (chunk) => {
      this.received = Buffer.concat([this.received, chunk]);
      this.wake();
    });
    this.child.stdout.on('end', () => {
      this.ended = true;
      this.wake();
    });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    if (waiter) waiter();
  }

  // Resolves once `ready()` holds for the bytes received, or the output has ended.
  async until(ready) {
    while (!ready() && !this.ended)
      await new Promise((resolve) => {
        this.waiter = resolve;
      });
  }

  // Bytes (a Buffer or text) written to the helper's input as one chunk.
  send(bytes) {
    this.child.stdin.write(bytes);
  }

  // The next line of output, parsed; undefined when the output ends first.
  async nextAnswer() {
    await this.until(() => this.received.indexOf(10) >= 0);
    const newline = this.received.indexOf(10);
    if (newline < 0) return undefined;
    const line = this.received.subarray(0, newline).toString('utf8');
    this.received = this.received.subarray(newline + 1);
    return JSON.parse(line);
  }

  // Exactly count bytes of output, or fewer when it ends first.
  async nextBytes(count) {
    await this.until(() => this.received.length >= count);
    const bytes = this.received.subarray(0, count);
    this.received = this.received.subarray(bytes.length);
    return Buffer.from(bytes);
  }

  // Whatever output is left once the helper has exited.
  async rest() {
    await this.exited;
    return this.received;
  }

  end() {
    this.child.stdin.end();
    return this.exited;
  }
}

module.exports = { RawHelperSession };
