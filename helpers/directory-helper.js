#!/usr/bin/env node
'use strict';
// Reference helper: serves the directory named by VANTU_REPO_ROOT over the line protocol, one JSON
// request per line on standard input, one JSON answer per line on standard output. Standard output
// carries nothing else; diagnostics go to standard error.
//
// Offering "concurrent", it serves up to `concurrency` requests at once, with the file system
// calls that may take long on libuv's thread pool (see system-calls.js), and answers each as it
// completes; otherwise one at a time, in order, with synchronous calls.
const { offeredExtensions, concurrency } = require('./lib/offered-extensions');

const extensions = offeredExtensions(process.env.VANTU_HELPER_EXTENSIONS);
// libuv reads the pool's size when the pool is first used, so it is set before anything runs:
// a thread for each request that may be under way, unless the user chose a size.
if (extensions.includes('concurrent') && process.env.UV_THREADPOOL_SIZE === undefined) {
  process.env.UV_THREADPOOL_SIZE = String(concurrency);
}

const fs = require('node:fs');
const path = require('node:path');
const { AttributeStore } = require('./lib/attribute-store');
const { ConfinedTree } = require('./lib/confined-tree');
const { DirectoryOperations } = require('./lib/directory-operations');
const { HelperError, failureOf } = require('./lib/helper-error');
const {
  readLines,
  AsyncLineReader,
  LineWriter,
  GatheringLineWriter,
  log,
} = require('./lib/line-channel');
const { decodeRequest, textOf } = require('./lib/request-decoder');

const input = 0;
const output = 1;

// The most raw bytes one request may carry (a write of "binary-data"); larger runs are read and
// dropped, so that the input stays in step, and the request fails.
const maxDataLength = 64 << 20;

function answer(writer, id, outcome) {
  if (outcome.failure !== undefined) {
    writer.write(`${JSON.stringify({ id, ok: false, error: outcome.failure })}\n`);
  } else if (outcome.data !== undefined) {
    // "binary-data": the line announces the bytes, which follow it as they are.
    writer.writeWithBytes(
      `{"id":${JSON.stringify(id)},"ok":true,"dataLength":${outcome.data.length}}\n`,
      outcome.data,
    );
  } else if (outcome.dataBase64 !== undefined) {
    // A read answer is written around its base64 text, with no JSON pass over the payload.
    const head = `{"id":${JSON.stringify(id)},"ok":true,"dataBase64":"`;
    writer.write(head, outcome.dataBase64, '"}\n');
  } else {
    writer.write(`${JSON.stringify({ id, ok: true, result: outcome.result })}\n`);
  }
}

function answerFailure(writer, id, error, request) {
  const failure = failureOf(error, DirectoryOperations.describe(request));
  if (typeof error.code !== 'string') log(error.stack);
  writer.write(`${JSON.stringify({ id, ok: false, error: failure })}\n`);
}

// The raw bytes a request announces with "dataLength", read before anything else is done with
// the request, whatever it asks: they are part of the input, and left unread they would be taken
// for the next requests. undefined when it announces none; a HelperError when the count is not
// one that can be read (the input cannot then be kept in step), too large to hold (the bytes are
// then dropped), or cut short by the end of the input.
// With the reader's readBytes and skipBytes giving promises (AsyncLineReader), so does this.
function requestBytes(request, reader) {
  const length = request.dataLength;
  if (length === undefined) return undefined;
  if (!Number.isSafeInteger(length) || length < 0) {
    return new HelperError('EINVAL', 'dataLength is not a non-negative integer');
  }
  const bytes = length > maxDataLength ? reader.skipBytes(length) : reader.readBytes(length);
  return bytes instanceof Promise ? bytes.then(bytesOutcome) : bytesOutcome(bytes);
}

function bytesOutcome(bytes) {
  // Cut short by the end of the input: no more requests follow, and this one is incomplete.
  if (bytes === null || bytes === false)
    return new HelperError('EIO', 'input ended inside raw data');
  if (bytes === true) return new HelperError('EFBIG', `dataLength is over ${maxDataLength} bytes`);
  return bytes;
}

// The request a line holds, or undefined (logged) for a line that is not JSON.
function requestOf(buffer, start, end) {
  try {
    return decodeRequest(buffer, start, end);
  } catch {
    if (textOf(buffer, start, end).trim() !== '') {
      log(`ignoring a line of ${end - start} bytes that is not JSON`);
    }
    return undefined;
  }
}

// Whether the request can be answered: without a string id no answer could be matched to it.
function answerable(request) {
  if (request !== null && typeof request === 'object' && typeof request.id === 'string') {
    return true;
  }
  log('ignoring a request without a string id');
  return false;
}

// The failure to answer before the request is served, if any.
function refusalOf(request, bytes) {
  if (bytes instanceof HelperError) return bytes;
  if (typeof request.op !== 'string') return new HelperError('EINVAL', 'op is not a string');
  return undefined;
}

function hasObject(request) {
  return request !== null && typeof request === 'object';
}

function handleLine(operations, writer, buffer, start, end, reader) {
  const request = requestOf(buffer, start, end);
  if (request === undefined) return;
  const bytes = hasObject(request) ? requestBytes(request, reader) : undefined;
  if (!answerable(request)) return;
  let outcome;
  try {
    const refusal = refusalOf(request, bytes);
    if (refusal !== undefined) throw refusal;
    outcome = operations.perform(request, bytes);
  } catch (error) {
    answerFailure(writer, request.id, error, request);
    return;
  }
  answer(writer, request.id, outcome);
}

// One request at a time, in order: the base protocol.
function serveInOrder(operations, writer) {
  readLines(
    input,
    (buffer, start, end, reader) => {
      handleLine(operations, writer, buffer, start, end, reader);
    },
    undefined,
    undefined,
    () => operations.readAhead(),
  );
}

// Up to `limit` requests at once, each answered when it completes. A request's raw bytes are taken
// off the input before the next line is read; the next line is read only while fewer than `limit`
// requests are under way. Ends once the input has ended and every request has been answered;
// throws when an answer cannot be written.
async function serveConcurrently(operations, limit) {
  const reader = new AsyncLineReader(input);
  let underWay = 0;
  let wake = null;
  let broken = null;
  const wakeLoop = () => {
    if (wake !== null) {
      const waiting = wake;
      wake = null;
      waiting();
    }
  };
  const settled = () => {
    underWay--;
    wakeLoop();
  };
  // Answers that complete in one turn of the event loop go out in one write.
  const writer = new GatheringLineWriter(output, (error) => {
    broken ??= error;
    reader.close();
    wakeLoop();
  });
  const serve = async (request, bytes) => {
    let outcome;
    try {
      const refusal = refusalOf(request, bytes);
      if (refusal !== undefined) throw refusal;
      outcome = await operations.performAsync(request, bytes);
    } catch (error) {
      answerFailure(writer, request.id, error, request);
      return;
    }
    answer(writer, request.id, outcome);
    // The next piece of a file read in order, while the other side takes in this one.
    operations.readAheadAfter(request);
  };
  // As serve, but synchronous, so that the answer is written before the loop below waits for the
  // next request (an await would put it off until then). An answer that cannot be written throws
  // out of the loop, as the input breaking does.
  const serveAtOnce = (request, bytes) => {
    let outcome;
    try {
      const refusal = refusalOf(request, bytes);
      if (refusal !== undefined) throw refusal;
      outcome = operations.perform(request, bytes);
    } catch (error) {
      answerFailure(writer, request.id, error, request);
      writer.flush();
      return;
    }
    answer(writer, request.id, outcome);
    writer.flush();
    operations.readAheadAfter(request);
  };
  const start = (request, bytes) => {
    underWay++;
    serve(request, bytes)
      .catch((error) => {
        broken ??= error;
        reader.close();
      })
      .finally(settled);
  };
  try {
    for (;;) {
      while (underWay >= limit && broken === null) await new Promise((resolve) => (wake = resolve));
      if (broken !== null) break;
      // With nothing under way, the next request is waited for as one at a time waits for it,
      // once every answer is out: the other side may be waiting for one of them.
      if (underWay === 0) writer.flush();
      if (broken !== null) break;
      // A line already taken in is handled without a turn through the event loop's promises, so
      // the requests of one read all start, and their quick answers go out together.
      let line = underWay === 0 ? reader.nextLineNow() : reader.takeLine();
      if (line === undefined) line = await reader.nextLine();
      if (line === null || broken !== null) break;
      const request = requestOf(reader.buffer, line[0], line[1]);
      if (request === undefined) continue;
      let bytes = hasObject(request) ? requestBytes(request, reader) : undefined;
      if (bytes instanceof Promise) bytes = await bytes;
      if (!answerable(request)) continue;
      if (
        underWay === 0 &&
        !reader.hasInputWaiting() &&
        operations.servedAtOnceWhenAlone(request)
      ) {
        // Nothing else is under way or waiting: served at once, as one request at a time is.
        serveAtOnce(request, bytes);
      } else {
        start(request, bytes);
      }
    }
  } catch (error) {
    // The input broke: nothing more can be read, but what is under way is still answered.
    broken ??= error;
  } finally {
    reader.close();
    while (underWay > 0) await new Promise((resolve) => (wake = resolve));
    try {
      writer.flush();
    } catch (error) {
      broken ??= error;
    }
  }
  if (broken !== null) throw broken;
}

// "xattr" keeps the attributes in the helper's own state directory: offered only where there is
// one. "user." attributes for everyone, "trusted." ones too for a helper run as root, as Linux
// allows them; no "security." ones, whose meaning is the kernel's and which a store beside the
// files could not give.
// A state directory that cannot be made, or one inside the served tree (where the store would
// show on the mount and change with it), costs the offer, not the mount.
function attributeStore(servedRoot) {
  const vantuHome = process.env.VANTU_HOME;
  if (!extensions.includes('xattr') || !vantuHome) return undefined;
  const namespaces = process.getuid() === 0 ? ['user.', 'trusted.'] : ['user.'];
  try {
    fs.mkdirSync(vantuHome, { recursive: true, mode: 0o700 });
    const home = fs.realpathSync.native(vantuHome);
    if (home === servedRoot || home.startsWith(`${servedRoot}/`) || servedRoot === '/') {
      log('not offering xattr: VANTU_HOME lies inside the served directory');
      return undefined;
    }
    return new AttributeStore(path.join(home, 'xattr'), namespaces);
  } catch (error) {
    log(`not offering xattr: ${error.message}`);
    return undefined;
  }
}

async function main() {
  const rootDirectory = process.env.VANTU_REPO_ROOT;
  if (!rootDirectory) {
    log('VANTU_REPO_ROOT is not set');
    return 1;
  }
  // Every path is walked through /proc/self/fd: without it nothing could be served safely.
  if (!fs.existsSync('/proc/self/fd')) {
    log('cannot serve without /proc/self/fd (is /proc mounted?)');
    return 1;
  }
  let operations;
  try {
    // Offering "symlink", the helper shows links as links and follows none.
    const tree = new ConfinedTree(rootDirectory, { followsLinks: !extensions.includes('symlink') });
    const attributes = attributeStore(tree.root);
    const served =
      attributes === undefined ? extensions.filter((name) => name !== 'xattr') : extensions;
    operations = new DirectoryOperations(tree, served, { concurrency, attributes });
  } catch (error) {
    log(`cannot serve ${rootDirectory}: ${error.message}`);
    return 1;
  }
  try {
    if (operations.concurrent) await serveConcurrently(operations, concurrency);
    else serveInOrder(operations, new LineWriter(output));
    return 0;
  } catch (error) {
    // The other side went away (EPIPE) or the pipes broke: nothing more can be answered.
    log(`stopping: ${error.message}`);
    return 1;
  } finally {
    operations.closeAll();
  }
}

main().then((code) => {
  process.exitCode = code;
});
