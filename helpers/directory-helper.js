#!/usr/bin/env node
'use strict';
// Reference helper: serves the directory named by VANTU_REPO_ROOT over the line protocol, one JSON
// request per line on standard input, one JSON answer per line on standard output. Standard output
// carries nothing else; diagnostics go to standard error.
const { ConfinedTree } = require('./lib/confined-tree');
const { DirectoryOperations } = require('./lib/directory-operations');
const { HelperError, failureOf } = require('./lib/helper-error');
const { readLines, writeLine, log } = require('./lib/line-channel');

const input = 0;
const output = 1;

function answerLine(id, answer) {
  // A read answer is built around the base64 text: a JSON pass over a megabyte of payload would
  // cost more than the file read and the encoding together.
  if (answer.dataBase64 !== undefined) {
    return `{"id":${JSON.stringify(id)},"ok":true,"dataBase64":"${answer.dataBase64}"}\n`;
  }
  return `${JSON.stringify({ id, ok: true, result: answer.result })}\n`;
}

function failureLine(id, error, request) {
  const failure = failureOf(error, DirectoryOperations.describe(request));
  if (typeof error.code !== 'string') log(error.stack);
  return `${JSON.stringify({ id, ok: false, error: failure })}\n`;
}

function handleLine(operations, text) {
  if (text.trim() === '') return;
  let request;
  try {
    request = JSON.parse(text);
  } catch {
    log(`ignoring a line of ${text.length} characters that is not JSON`);
    return;
  }
  if (request === null || typeof request !== 'object' || typeof request.id !== 'string') {
    // Without a string id no answer could be matched to its request.
    log('ignoring a request without a string id');
    return;
  }
  let line;
  try {
    if (typeof request.op !== 'string') throw new HelperError('EINVAL', 'op is not a string');
    line = answerLine(request.id, operations.perform(request));
  } catch (error) {
    line = failureLine(request.id, error, request);
  }
  writeLine(output, line);
}

function main() {
  const rootDirectory = process.env.VANTU_REPO_ROOT;
  if (!rootDirectory) {
    log('VANTU_REPO_ROOT is not set');
    return 1;
  }
  let operations;
  try {
    operations = new DirectoryOperations(new ConfinedTree(rootDirectory));
  } catch (error) {
    log(`cannot serve ${rootDirectory}: ${error.message}`);
    return 1;
  }
  try {
    readLines(input, (text) => handleLine(operations, text));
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
