'use strict';
// Test support: runs the reference helper as a child process on a directory and speaks the line
// protocol to it. Kept out of helpers/test/ so that the test runner does not take it for a test.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const helperPath = path.join(__dirname, '..', 'directory-helper.js');

class HelperSession {
  // `launcher`: a command and its arguments to run node under (prlimit with its options, say).
  constructor(root, environment, launcher = []) {
    const command = [...launcher, process.execPath, helperPath];
    this.child = spawn(command[0], command.slice(1), {
      env: { ...process.env, ...environment, VANTU_REPO_ROOT: root },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.nextID = 1;
    this.lines = [];
    this.waiting = [];
    this.stderr = '';
    let pending = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (text) => {
      pending += text;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        this.deliver(pending.slice(0, newline));
        pending = pending.slice(newline + 1);
      }
    });
    this.child.stderr.setEncoding('utf8');
    this.stderrWaiters = [];
    this.child.stderr.on('data', (text) => {
      this.stderr += text;
      this.stderrWaiters = this.stderrWaiters.filter(({ pattern, resolve }) => {
        if (!pattern.test(this.stderr)) return true;
        resolve();
        return false;
      });
    });
    // 'close' comes after both output pipes have been read to their end.
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  static start(root, environment = {}, launcher = []) {
    return new HelperSession(root, environment, launcher);
  }

  deliver(line) {
    const waiter = this.waiting.shift();
    if (waiter) waiter(line);
    else this.lines.push(line);
  }

  // The next line the helper writes, as text.
  nextLine() {
    if (this.lines.length > 0) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // The next answer, parsed; it must carry `id`.
  async answer(id) {
    const response = JSON.parse(await this.nextLine());
    assert.equal(response.id, id);
    return response;
  }

  // Resolves once the helper's standard error matches `pattern`: the two pipes are read
  // independently, so a log line may arrive after an answer written later.
  stderrMatching(pattern) {
    if (pattern.test(this.stderr)) return Promise.resolve();
    return new Promise((resolve) => this.stderrWaiters.push({ pattern, resolve }));
  }

  send(text) {
    this.child.stdin.write(text);
  }

  // One exchange: the request gets the next id, and the answer must carry it.
  async request(fields) {
    const id = String(this.nextID++);
    this.send(`${JSON.stringify({ id, ...fields })}\n`);
    return this.answer(id);
  }

  // A request that must succeed; returns its result (or the whole answer for read).
  async ok(fields) {
    const response = await this.request(fields);
    assert.equal(response.ok, true, `${fields.op} failed: ${JSON.stringify(response.error)}`);
    return fields.op === 'read' ? response : response.result;
  }

  // A request that must fail with `code`; returns the failure record.
  async fails(fields, code) {
    const response = await this.request(fields);
    assert.equal(response.ok, false, `${fields.op} ${JSON.stringify(fields)} succeeded`);
    assert.equal(response.error.code, code, JSON.stringify({ fields, error: response.error }));
    assert.equal(typeof response.error.message, 'string');
    return response.error;
  }

  async readFile(helperPath, length = 1 << 20) {
    const { handle } = await this.ok({ op: 'open', path: helperPath, flags: ['read'] });
    const response = await this.ok({ op: 'read', handle, offset: 0, length });
    await this.ok({ op: 'release', handle });
    return Buffer.from(response.dataBase64, 'base64');
  }

  // Closes the helper's input and resolves with its exit status.
  end() {
    this.child.stdin.end();
    return this.exited;
  }
}

// A fresh temporary directory, removed by the returned cleanup function.
function temporaryDirectory(prefix) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { directory, remove: () => fs.rmSync(directory, { recursive: true, force: true }) };
}

module.exports = { HelperSession, temporaryDirectory, helperPath };
