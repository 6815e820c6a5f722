'use strict';
// HEAD and PUT requests, and the parts of multipart uploads, spread over a few worker threads
// (request-worker.js), each with a client of its own: the SDK spends most of a millisecond of CPU
// on every request, so the HEADs a listing makes for its entries' metadata, and the uploads of
// files closed one after another, kept the helper's one thread busy, and every request of the
// mount waited behind them. Called from the helper's thread; a request answers as the client's
// would, its failure thrown with the SDK error's name, code and HTTP status. A worker that fails
// takes its requests with it (they fail, EIO); with none left, requests go to `direct`, the
// helper's own client.
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

// Workers beside the helper's own thread, which keeps the listings, the reads, the answers and
// every other request.
function defaultWorkers() {
  return Math.max(1, Math.min(4, os.availableParallelism() - 1));
}

class RequestPool {
  // `settings`: the store's (endpoint, keys), handed to each worker in memory; `direct`:
  // {head(key), put(params), putPart(params)} through the helper's own client.
  constructor(settings, bucket, direct, workers = defaultWorkers()) {
    this.direct = direct;
    this.waiting = new Map(); // id -> {worker, resolve, reject}
    this.nextId = 1;
    this.workers = [];
    for (let i = 0; i < workers; i++) {
      const worker = new Worker(path.join(__dirname, 'request-worker.js'), {
        workerData: { settings, bucket },
      });
      worker.unref();
      worker.underWay = 0;
      worker.on('message', (message) => this.settle(worker, message));
      worker.on('error', (error) => this.lose(worker, error));
      worker.on('exit', (code) => this.lose(worker, new Error(`store worker exited (${code})`)));
      this.workers.push(worker);
    }
  }

  // {etag, size, lastModified (ms), metadata}; a missing key fails as the SDK's NotFound.
  head(key) {
    if (this.workers.length === 0) return this.direct.head(key);
    return this.run('head', { key });
  }

  // The ETag of the object PUT from `body` (a Buffer whose memory is handed to the worker when
  // `handOver`: the caller must not use it again). `ifNoneMatch`: a boolean; `ifMatch`: an ETag
  // or undefined.
  put({ key, body, metadata, ifNoneMatch, ifMatch }, handOver = false) {
    if (this.workers.length === 0)
      return this.direct.put({ key, body, metadata, ifNoneMatch, ifMatch });
    const params = { key, body, metadata, ifNoneMatch, ifMatch };
    const whole = body.byteOffset === 0 && body.byteLength === body.buffer.byteLength;
    return this.run('put', params, handOver && whole ? [body.buffer] : []);
  }

  // The ETag of one part of the multipart upload `uploadId`, read by the worker from `length`
  // bytes of the file `file` at `start`.
  putPart({ key, uploadId, partNumber, file, start, length }) {
    const params = { key, uploadId, partNumber, file, start, length };
    if (this.workers.length === 0) return this.direct.putPart(params);
    return this.run('putPart', params);
  }

  run(kind, params, transfer = []) {
    let worker = this.workers[0];
    for (const other of this.workers) if (other.underWay < worker.underWay) worker = other;
    const id = this.nextId++;
    worker.underWay++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { worker, resolve, reject });
      worker.postMessage({ id, kind, params }, transfer);
    });
  }

  settle(worker, { id, answer, failure }) {
    const waiting = this.waiting.get(id);
    if (waiting === undefined) return;
    this.waiting.delete(id);
    worker.underWay--;
    if (failure === undefined) {
      waiting.resolve(answer);
      return;
    }
    const error = new Error(failure.message);
    error.name = failure.name;
    if (failure.code !== undefined) error.code = failure.code;
    if (failure.status !== undefined) error.$metadata = { httpStatusCode: failure.status };
    waiting.reject(error);
  }

  lose(worker, error) {
    const index = this.workers.indexOf(worker);
    if (index < 0) return;
    this.workers.splice(index, 1);
    for (const [id, waiting] of this.waiting) {
      if (waiting.worker !== worker) continue;
      this.waiting.delete(id);
      waiting.reject(error);
    }
  }
}

module.exports = { RequestPool };
