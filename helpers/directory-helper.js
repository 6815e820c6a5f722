#!/usr/bin/env node
'use strict';
// Reference helper: serves the directory named by VANTU_REPO_ROOT over the line protocol, one JSON
// request per line on standard input, one JSON answer per line on standard output. Standard output
// carries nothing else; diagnostics go to standard error.
const fs = require('node:fs');
const { ConfinedTree } = require('./lib/confined-tree');
const { DirectoryOperations } = require('./lib/directory-operations');
const { offeredExtensions } = require('./lib/offered-extensions');
const { HelperError, failureOf } = require('./lib/helper-error');
const { readLines, LineWriter, log } = require('./lib/line-channel');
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
function requestBytes(request, reader) {
  const length = request.dataLength;
  if (length === undefined) return undefined;
  if (!Number.isSafeInteger(length) || length < 0) {
    return new HelperError('EINVAL', 'dataLength is not a non-negative integer');
  }
  const bytes = length > maxDataLength ? reader.skipBytes(length) : reader.readBytes(length);
  // Cut short by the end of the input: no more requests follow, and this one is incomplete.
  if (bytes === null || bytes === false)
    return new HelperError('EIO', 'input ended inside raw data');
  if (bytes === true) return new HelperError('EFBIG', `dataLength is over ${maxDataLength} bytes`);
  return bytes;
}

function handleLine(operations, writer, buffer, start, end, reader) {
  let request;
  try {
    request = decodeRequest(buffer, start, end);
  } catch {
    if (textOf(buffer, start, end).trim() !== '') {
      log(`ignoring a line of ${end - start} bytes that is not JSON`);
    }
    return;
  }
  const bytes =
    request !== null && typeof request === 'object' ? requestBytes(request, reader) : undefined;
  if (request === null || typeof request !== 'object' || typeof request.id !== 'string') {
    // Without a string id no answer could be matched to its request.
    log('ignoring a request without a string id');
    return;
  }
  let outcome;
  try {
    if (bytes instanceof HelperError) throw bytes;
    if (typeof request.op !== 'string') throw new HelperError('EINVAL', 'op is not a string');
    outcome = operations.perform(request, bytes);
  } catch (error) {
    answerFailure(writer, request.id, error, request);
    return;
  }
  answer(writer, request.id, outcome);
}

function main() {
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
  const extensions = offeredExtensions(process.env.VANTU_HELPER_EXTENSIONS);
  let operations;
  try {
    // Offering "symlink", the helper shows links as links and follows none.
    const tree = new ConfinedTree(rootDirectory, { followsLinks: !extensions.includes('symlink') });
    operations = new DirectoryOperations(tree, extensions);
  } catch (error) {
    log(`cannot serve ${rootDirectory}: ${error.message}`);
    return 1;
  }
  const writer = new LineWriter(output);
  try {
    readLines(
      input,
      (buffer, start, end, reader) => {
        handleLine(operations, writer, buffer, start, end, reader);
      },
      undefined,
      undefined,
      () => operations.readAhead(),
    );
    return 0;
  } catch (error) {
    // The other side went away (EPIPE) or the pipes broke: nothing more can be answered.
    log(`stopping: ${error.message}`);
    return 1;
  } finally {
    operations.closeAll();
  }
}

process.exitCode = main();
