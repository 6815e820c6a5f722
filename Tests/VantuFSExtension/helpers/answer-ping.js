// A helper that answers every request with ok true. When VANTU_TEST_RECORD names a file, it
// first writes there the environment values the loading tests look at, so a test can tell that
// it ran and what it saw.
'use strict';
const fs = require('fs');
const readline = require('readline');

const recordPath = process.env.VANTU_TEST_RECORD;
if (recordPath) {
  const seen = {};
  for (const name of ['VANTU_DRIVE_ID', 'VANTU_HOME', 'VANTU_REPO_ROOT', 'VANTU_TEST_INHERITED']) {
    seen[name] = name in process.env ? process.env[name] : null;
  }
  fs.writeFileSync(recordPath, JSON.stringify(seen));
}

// VANTU_TEST_EXTENSIONS, when set, is the JSON text of the ping result's "extensions" member.
const extensions = process.env.VANTU_TEST_EXTENSIONS;

// Runs until its input ends, as a real helper does.
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const request = JSON.parse(line);
  const result = { op: request.op };
  if (request.op === 'ping' && extensions !== undefined) result.extensions = JSON.parse(extensions);
  process.stdout.write(JSON.stringify({ id: request.id, ok: true, result }) + '\n');
});
