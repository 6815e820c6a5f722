'use strict';
// HEAD requests spread over a few worker threads (head-worker.js), each with a client of its own:
// the SDK spends most of a millisecond of CPU on every request, so the HEADs a listing makes for
// its entries' metadata (a thousand for a directory of a thousand files) kept the helper's one
// thread busy for most of a second. Called from the helper's thread; a HEAD answers as the
// client's would, its failure thrown with the SDK error's name, code and HTTP status. A worker
// that fails takes its HEADs with it (they fail, EIO); with none left, HEADs go to the client.
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

// Workers beside the helper's own thread, which keeps the listing, the answers and every other
// request.
function defaultWorkers() {
  return Math.max(1, Math.min(4, os.availableParallelism() - 1));
}

class HeadPool {
  // `settings`: the store's (endpoint, keys), handed to each worker in memory; `headDirect`:
  // the HEAD of one key through the helper's own client, used once no worker is left.
  constructor(settings, bucket, headDirect, workers = defaultWorkers()) {
    this.headDirect = headDirect;
    this.waiting = new Map(); // id -> {worker, resolve, reject}
    this.nextId = 1;
    this.workers = [];
    for (let i = 0; i < workers; i++) {
      const worker = new Worker(path.join(__dirname, 'head-worker.js'), {
        workerData: { settings, bucket },
      });
      worker.unref();
      worker.underWay = 0;
      worker.on('message', (message) => this.settle(worker, message));
      worker.on('error', (error) => this.lose(worker, error));
      worker.on('exit', (code) => this.lose(worker, new Error(`HEAD worker exited (${code})`)));
      this.workers.push(worker);
    }
  }

  head(key) {
    if (this.workers.length === 0) return this.headDirect(key);
    let worker = this.workers[0];
    for (const other of this.workers) if (other.underWay < worker.underWay) worker = other;
    const id = this.nextId++;
    worker.underWay++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { worker, resolve, reject });
      worker.postMessage({ id, key });
    });
  }

  settle(worker, { id, head, failure }) {
    const waiting = this.waiting.get(id);
    if (waiting === undefined) return;
    this.waiting.delete(id);
    worker.underWay--;
    if (failure === undefined) {
      waiting.resolve(head);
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

module.exports = { HeadPool };
