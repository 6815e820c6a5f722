#!/usr/bin/env node
'use strict';
// Object-store helper: serves an S3 bucket (VANTU_REPO_ROOT = BUCKET or BUCKET/PREFIX) over the
// line protocol, with its settings, write spool and state in VANTU_HOME. Every store request
// takes milliseconds, so it offers "concurrent": up to `concurrency` requests are under way at
// once, each answered when it completes. Standard output carries answers only; diagnostics go to
// standard error, and never a secret.
// The pinned SDK runs on this Node; its notice that later versions will not is not the user's
// concern on every start.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const fs = require('node:fs');
const path = require('node:path');
const { Writable } = require('node:stream');

// Node opens process.stdout and process.stderr as streams the first time anything looks at them
// (every stream.pipe does, the SDK's body reader and a worker thread's output among them), and a
// stream on a pipe makes the pipe non-blocking: the answers' pipe then refused writes whenever it
// was full, and each refusal cost a millisecond's pause. Both are replaced first, by streams that
// write to standard error with blocking writes: standard output carries answers alone.
for (const name of ['stdout', 'stderr']) {
  Object.defineProperty(process, name, {
    configurable: true,
    enumerable: true,
    value: new Writable({
      write(chunk, encoding, done) {
        try {
          fs.writeSync(2, chunk);
        } catch {
          // A diagnostic that cannot be written is dropped.
        }
        done();
      },
    }),
  });
}
const { HelperError, failureOf } = require('./lib/helper-error');
const { AsyncLineReader, LineWriter, loggerFor } = require('./lib/line-channel');
const { decodeRequest, textOf } = require('./lib/request-decoder');
const { servedRoot, readSettings, SettingsError } = require('./object-store/lib/settings');
const { makeClient, storeFailure } = require('./object-store/lib/store-client');
const { BucketObjects } = require('./object-store/lib/bucket-objects');
const { RequestPool } = require('./object-store/lib/request-pool');
const { ObjectOperations, concurrency } = require('./object-store/lib/object-operations');

const log = loggerFor('object-store-helper');
const input = 0;
const output = 1;

// The most raw bytes one request may carry (a write of "binary-data"); larger runs are read and
// dropped, so that the input stays in step, and the request fails.
const maxDataLength = 64 << 20;

function answer(writer, id, outcome) {
  if (outcome.data !== undefined) {
    writer.writeWithBytes(
      `{"id":${JSON.stringify(id)},"ok":true,"dataLength":${outcome.data.length}}\n`,
      outcome.data,
    );
  } else if (outcome.dataBase64 !== undefined) {
    writer.write(
      `{"id":${JSON.stringify(id)},"ok":true,"dataBase64":"`,
      outcome.dataBase64,
      '"}\n',
    );
  } else if (outcome.result === undefined) {
    writer.write(`{"id":${JSON.stringify(id)},"ok":true}\n`);
  } else {
    writer.write(`${JSON.stringify({ id, ok: true, result: outcome.result })}\n`);
  }
}

function answerFailure(writer, id, error, request) {
  const known = error instanceof HelperError ? error : storeFailure(error, 'serving');
  if (!(error instanceof HelperError) && known.code === 'EIO') log(error.stack ?? String(error));
  const failure = failureOf(known, ObjectOperations.describe(request));
  writer.write(`${JSON.stringify({ id, ok: false, error: failure })}\n`);
}

// The raw bytes a request announces with "dataLength", read before anything else is done with
// it: left unread they would be taken for the next requests. undefined when it announces none; a
// HelperError when the count cannot be read, is too large (the bytes are then dropped), or the
// input ends first.
async function requestBytes(request, reader) {
  const length = request.dataLength;
  if (length === undefined) return undefined;
  if (!Number.isSafeInteger(length) || length < 0) {
    return new HelperError('EINVAL', 'dataLength is not a non-negative integer');
  }
  if (length > maxDataLength) {
    if ((await reader.skipBytes(length)) === false) {
      return new HelperError('EIO', 'input ended inside raw data');
    }
    return new HelperError('EFBIG', `dataLength is over ${maxDataLength} bytes`);
  }
  const bytes = await reader.readBytes(length);
  return bytes === null ? new HelperError('EIO', 'input ended inside raw data') : bytes;
}

function requestOf(buffer, start, end) {
  try {
    const request = decodeRequest(buffer, start, end);
    if (request !== null && typeof request === 'object') return request;
  } catch {
    // Reported below.
  }
  if (textOf(buffer, start, end).trim() !== '') {
    log(`ignoring a line of ${end - start} bytes that is not a JSON object`);
  }
  return undefined;
}

// Up to `limit` requests at once, each answered when it completes. Ends once the input has ended
// and every request has been answered; throws when an answer cannot be written.
async function serve(operations, writer, limit) {
  const reader = new AsyncLineReader(input);
  let underWay = 0;
  let wake = null;
  let broken = null;
  const settled = () => {
    underWay--;
    if (wake !== null) {
      const waiting = wake;
      wake = null;
      waiting();
    }
  };
  const run = async (request, bytes) => {
    let outcome;
    try {
      if (bytes instanceof HelperError) throw bytes;
      if (typeof request.op !== 'string') throw new HelperError('EINVAL', 'op is not a string');
      outcome = await operations.perform(request, bytes);
    } catch (error) {
      answerFailure(writer, request.id, error, request);
      return;
    }
    answer(writer, request.id, outcome);
  };
  try {
    for (;;) {
      while (underWay >= limit && broken === null) await new Promise((resolve) => (wake = resolve));
      if (broken !== null) break;
      const line = await reader.nextLine();
      if (line === null || broken !== null) break;
      const request = requestOf(reader.buffer, line[0], line[1]);
      if (request === undefined) continue;
      const bytes = await requestBytes(request, reader);
      if (typeof request.id !== 'string') {
        log('ignoring a request without a string id');
        continue;
      }
      underWay++;
      run(request, bytes)
        .catch((error) => {
          broken ??= error;
          reader.close();
        })
        .finally(settled);
    }
  } catch (error) {
    broken ??= error;
  } finally {
    reader.close();
    while (underWay > 0) await new Promise((resolve) => (wake = resolve));
  }
  if (broken !== null) throw broken;
}

// The spool directory in VANTU_HOME, made owner-only; files an earlier run could not upload are
// kept there and reported, never removed.
function spoolDirectoryIn(vantuHome) {
  const directory = path.join(vantuHome, 'spool');
  fs.mkdirSync(directory, { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(vantuHome, 'cache'), { recursive: true, mode: 0o700 });
  const left = fs.readdirSync(directory);
  if (left.length > 0) {
    log(
      `${left.length} spool files of an earlier run are kept in ${directory}: their changes were never uploaded`,
    );
  }
  return directory;
}

async function main() {
  let operations;
  try {
    const { bucket, prefix } = servedRoot(process.env.VANTU_REPO_ROOT);
    const vantuHome = process.env.VANTU_HOME;
    const settings = readSettings(vantuHome);
    const objects = new BucketObjects(makeClient(settings), bucket);
    objects.requestPool = new RequestPool(settings, bucket, {
      head: (key) => objects.headHere(key),
      put: (params) => objects.putHere(params),
      putPart: (params) => objects.putPartHere(params),
    });
    const spoolDirectory = spoolDirectoryIn(vantuHome);
    try {
      await objects.checkBucket();
    } catch (error) {
      log(`cannot serve bucket ${bucket}: ${storeFailure(error, 'checking the bucket').message}`);
      return 1;
    }
    operations = new ObjectOperations(objects, {
      prefix,
      spoolDirectory,
      spaceBytes: settings.spaceBytes,
      log,
    });
  } catch (error) {
    log(error instanceof SettingsError ? error.message : `cannot start: ${error.message}`);
    return 1;
  }
  try {
    await serve(operations, new LineWriter(output), concurrency);
    return 0;
  } catch (error) {
    log(`stopping: ${error.message}`);
    return 1;
  } finally {
    await operations.closeAll();
  }
}

main().then((code) => {
  process.exitCode = code;
  // Kept-alive connections to the store would hold the process open after the input ended.
  process.exit(code);
});
