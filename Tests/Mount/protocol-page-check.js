'use strict';
// Checks the example exchanges of the helper protocol page against real runs, so that they
// cannot drift from what vantufs and the reference helper do. Every indented block holding a
// request or an answer line is preceded by a comment that says how it is checked:
//
//   <!-- checked against: trace -->    a contiguous part of the trace of the mount that
//                                      protocol-page.sh ran (the base protocol), ids counted
//                                      from the block's first
//   <!-- checked against: helper [extensions=A,B] [after=REQUEST] [needs=root] -->
//                                      each request sent, in order, to a reference helper of its
//                                      own on a fresh copy of the fixture tree, offering the
//                                      extensions named (all by default, "none" for none),
//                                      after the request REQUEST; every answer as shown
//   <!-- checked against: trace lines -->
//                                      lines of a trace file as -o trace writes them: each in its
//                                      form, each request and answer the trace's of the same id
//                                      (counted from the first request's), an answer shortened
//                                      with "..." the start of the trace's, each note one of its
//                                      notes
//   <!-- not checked: REASON -->       shown for its shape only (another helper's lines, raw
//                                      bytes after a line)
//
// Values that differ from run to run are compared by their form only: dates (by their count of
// fractional digits), directory sizes, statfs figures, file numbers, owners and allocations,
// process ids and descriptor numbers.
// Requests inside `$ ... '{"op":...}'` command lines count as requests of the block.
//   usage: node protocol-page-check.js PAGE HELPER FIXTURE TRACE
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const readline = require('node:readline');

const [pagePath, helperPath, fixture, tracePath] = process.argv.slice(2);

const varyingNumbers = new Set([
  'files',
  'directories',
  'bytes',
  'blockSize',
  'totalBytes',
  'freeBytes',
  'availableBytes',
  'totalFiles',
  'freeFiles',
  'fileId',
  'allocatedBytes',
  'uid',
  'gid',
  'processId',
  'descriptor',
]);
const datePattern = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.(\d+))?Z$/;

// The value with what varies between runs replaced by its form.
function normalized(value, key, parent) {
  if (Array.isArray(value)) return value.map((item) => normalized(item, key, parent));
  if (value !== null && typeof value === 'object') {
    const result = {};
    for (const [name, member] of Object.entries(value))
      result[name] = normalized(member, name, value);
    return result;
  }
  if (typeof value === 'string') {
    const date = datePattern.exec(value);
    if (date) return `<date with ${(date[1] || '').length} digits>`;
  }
  if (typeof value === 'number' && varyingNumbers.has(key)) return '<number>';
  if (typeof value === 'number' && key === 'size' && parent.isDirectory === true) return '<number>';
  return value;
}

// One line as compared: its JSON with the varying values replaced, base64 data by its length
// (as the trace shows it), and the id counted from `firstId` when given.
function comparable(text, firstId) {
  const value = JSON.parse(text);
  if (typeof value.dataBase64 === 'string' && !/^<\d+ bytes>$/.test(value.dataBase64)) {
    value.dataBase64 = `<${Buffer.from(value.dataBase64, 'base64').length} bytes>`;
  }
  if (firstId !== undefined && typeof value.id === 'string')
    value.id = `+${Number(value.id) - firstId}`;
  return JSON.stringify(normalized(value));
}

// The page's example blocks: indented lines, with the comment before them.
function blocks(page) {
  const lines = page.split('\n');
  const found = [];
  let marker = null;
  for (let i = 0; i < lines.length; i++) {
    const comment = /^<!-- (checked against|not checked): ?(.*?) ?-->$/.exec(lines[i]);
    if (comment) {
      marker = { kind: comment[1], text: comment[2], line: i + 1 };
      continue;
    }
    if (!lines[i].startsWith('    ')) {
      // A comment says how the block right after it is checked, with nothing but blank lines
      // between them.
      if (lines[i].trim() !== '') marker = null;
      continue;
    }
    const start = i;
    const body = [];
    while (i < lines.length && (lines[i].startsWith('    ') || lines[i].trim() === ''))
      body.push(lines[i++].slice(4));
    i--;
    const requests = [];
    const answers = [];
    const order = [];
    for (const line of body) {
      if (line.startsWith('$ ') || line.startsWith('  ')) {
        for (const quoted of line.matchAll(/'(\{"op".*?\})'/g)) {
          requests.push(quoted[1]);
          order.push(quoted[1]);
        }
      } else if (line.startsWith('{"op"')) {
        requests.push(line);
        order.push(line);
      } else if (line.startsWith('{"id"')) {
        answers.push(line);
        order.push(line);
      }
    }
    if (order.length || (marker && marker.text === 'trace lines')) {
      found.push({ line: start + 1, marker, requests, answers, order, body });
    }
    marker = null;
  }
  return found;
}

function options(text) {
  const result = { extensions: undefined, after: [], needs: [] };
  for (const match of text.matchAll(/(\w+)=('[^']*'|\S+)/g)) {
    const value = match[2].replace(/^'|'$/g, '');
    if (match[1] === 'extensions') result.extensions = value;
    else if (match[1] === 'after') result.after.push(value);
    else if (match[1] === 'needs') result.needs.push(value);
    else throw new Error(`unknown option ${match[1]}`);
  }
  return result;
}

// Runs a reference helper on a fresh copy of the fixture and sends the lines one at a time,
// each after the answer to the one before. Resolves to the answers.
async function askHelper(lines, extensions) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantufs-page-'));
  execFileSync('cp', ['-a', `${fixture}/.`, `${work}/repo`]);
  const environment = {
    ...process.env,
    VANTU_REPO_ROOT: `${work}/repo`,
    VANTU_HOME: `${work}/home`,
  };
  delete environment.VANTU_HELPER_EXTENSIONS;
  if (extensions !== undefined) environment.VANTU_HELPER_EXTENSIONS = extensions;
  const helper = spawn('node', [helperPath], {
    env: environment,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const answers = readline.createInterface({ input: helper.stdout })[Symbol.asyncIterator]();
  const result = [];
  try {
    for (const line of lines) {
      helper.stdin.write(`${line}\n`);
      const next = await answers.next();
      if (next.done) throw new Error(`the helper ended before answering ${line}`);
      result.push(next.value);
    }
  } finally {
    helper.stdin.end();
    await new Promise((resolve) => helper.on('close', resolve));
    fs.rmSync(work, { recursive: true, force: true });
  }
  return result;
}

// One line of a trace file: its time, its kind ('>' a request, '<' an answer, '#' a note), and
// the line or note; null for a line of another form.
const traceLinePattern =
  /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (?:(>) (?:\[\d+\] )?(\{.*\})|(<) \d+\.\d{3} ms (?:\[\d+\] )?(\{.*\})|(#) (.*))$/;
function parsedTraceLine(line) {
  const match = traceLinePattern.exec(line);
  if (!match) return null;
  return { kind: match[2] || match[4] || match[6], text: match[3] || match[5] || match[7] };
}

// The block's lines against the whole trace file: ids shift by what the first request's does.
function checkTraceLines(block) {
  const trace = fs
    .readFileSync(tracePath, 'utf8')
    .split('\n')
    .map(parsedTraceLine)
    .filter((line) => line !== null);
  const idOf = (text) => /"id":"(\d+)"/.exec(text)?.[1];
  const withoutId = (text) => comparable(text.replace(/"id":"\d+"/, '"id":"0"'));
  const problems = [];
  let shift;
  for (const raw of block.body.filter((line) => line.trim() !== '')) {
    const line = parsedTraceLine(raw);
    if (!line) {
      problems.push(`not a line of a trace file: ${raw}`);
      continue;
    }
    if (line.kind === '#') {
      if (!trace.some((other) => other.kind === '#' && other.text === line.text)) {
        problems.push(`the trace has no note "${line.text}"`);
      }
      continue;
    }
    const id = Number(idOf(line.text));
    if (shift === undefined) {
      const first = trace.find(
        (other) => other.kind === line.kind && withoutId(other.text) === withoutId(line.text),
      );
      if (!first) {
        problems.push(`the trace has no line like ${line.text}`);
        return problems;
      }
      shift = Number(idOf(first.text)) - id;
    }
    const other = trace.find(
      (candidate) => candidate.kind === line.kind && idOf(candidate.text) === String(id + shift),
    );
    const shortened = line.text.indexOf('...');
    const same =
      other !== undefined &&
      (shortened >= 0
        ? other.text
            .replace(`"id":"${id + shift}"`, `"id":"${id}"`)
            .startsWith(line.text.slice(0, shortened))
        : withoutId(other.text) === withoutId(line.text));
    if (!same) {
      problems.push(
        `shows\n      ${raw}\n    where the trace has\n      ${other ? other.text : '(no such line)'}`,
      );
    }
  }
  return problems;
}

// The trace's request and answer lines, without their time, duration and in-flight count.
function traceLines() {
  const lines = [];
  for (const line of fs.readFileSync(tracePath, 'utf8').split('\n')) {
    const match = /^\S+ (?:> |< [\d.]+ ms )(?:\[\d+\] )?(\{.*\})$/.exec(line);
    if (match) lines.push(match[1]);
  }
  return lines;
}

function checkAgainstTrace(block, trace) {
  const firstId = Number(JSON.parse(block.order[0]).id);
  const wanted = block.order.map((line) => comparable(line, firstId));
  for (let start = 0; start + wanted.length <= trace.length; start++) {
    const traceFirst = Number(JSON.parse(trace[start]).id);
    if (comparable(trace[start], traceFirst) !== wanted[0]) continue;
    const got = trace
      .slice(start, start + wanted.length)
      .map((line) => comparable(line, traceFirst));
    if (got.every((line, i) => line === wanted[i])) return [];
  }
  // The longest run that matches says best where the page went wrong.
  let best = { length: -1 };
  for (let start = 0; start < trace.length; start++) {
    const traceFirst = Number(JSON.parse(trace[start]).id);
    let length = 0;
    while (
      length < wanted.length &&
      start + length < trace.length &&
      comparable(trace[start + length], traceFirst) === wanted[length]
    )
      length++;
    if (length > best.length) best = { start, length };
  }
  const at = best.start + best.length;
  return [
    `not in the mount's trace; it agrees for ${best.length} lines, then shows\n      ${block.order[best.length]}\n    where the trace has\n      ${trace[at] ?? '(its end)'}`,
  ];
}

async function checkAgainstHelper(block, settings) {
  if (settings.needs.includes('root') && process.getuid() !== 0) return [];
  const answers = await askHelper([...settings.after, ...block.requests], settings.extensions);
  const got = answers.slice(settings.after.length);
  const problems = [];
  if (block.answers.length !== block.requests.length) {
    problems.push(`${block.requests.length} requests but ${block.answers.length} answers`);
  }
  block.answers.forEach((answer, i) => {
    if (got[i] === undefined || comparable(got[i]) !== comparable(answer)) {
      problems.push(
        `to ${block.requests[i]}\n    the page shows\n      ${answer}\n    the helper answers\n      ${got[i]}`,
      );
    }
  });
  return problems;
}

// The open flag lists of the page's table (rows that start with a list in backticks).
function flagTable(page) {
  const lists = new Set();
  for (const match of page.matchAll(/^\| `(\[[^`]*\])` \|/gm))
    lists.add(JSON.stringify(JSON.parse(match[1])));
  return lists;
}

async function main() {
  const trace = traceLines();
  const page = fs.readFileSync(pagePath, 'utf8');
  let failures = 0;
  let checked = 0;
  // Every list of open flags sent on the mount or shown in an example is one the table names.
  const flagLists = flagTable(page);
  const sent = [...trace, ...blocks(page).flatMap((block) => block.requests)];
  for (const line of sent) {
    const request = JSON.parse(line);
    if (request.op !== 'open' || flagLists.has(JSON.stringify(request.flags))) continue;
    failures++;
    console.log(
      `FAIL: ${path.basename(pagePath)}: the open flags of ${line} are not in the table of flag lists`,
    );
  }
  for (const block of blocks(page)) {
    let problems;
    if (!block.marker) {
      problems = ['has no comment saying how it is checked (<!-- checked against: ... -->)'];
    } else if (block.marker.kind === 'not checked') {
      continue;
    } else if (block.marker.text === 'trace lines') {
      problems = checkTraceLines(block);
    } else if (block.marker.text === 'trace') {
      problems = checkAgainstTrace(block, trace);
    } else if (block.marker.text.startsWith('helper')) {
      problems = await checkAgainstHelper(block, options(block.marker.text.slice('helper'.length)));
    } else {
      problems = [`an unknown way of checking: ${block.marker.text}`];
    }
    checked++;
    for (const problem of problems) {
      failures++;
      console.log(`FAIL: ${path.basename(pagePath)}:${block.line}: ${problem}`);
    }
  }
  console.log(`${checked} example blocks checked, ${failures} failures`);
  process.exitCode = failures === 0 && checked > 0 ? 0 : 1;
}

main();
