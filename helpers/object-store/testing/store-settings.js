'use strict';
// The object-store helper's settings for a store started by scripts/object-store.sh, read from
// that store's endpoint.env (KEY=VALUE lines). For tests and test set-up only.
const fs = require('node:fs');
const path = require('node:path');

// The settings object (as settings.json holds it) of the store in `storeDirectory`.
function storeSettings(storeDirectory) {
  const values = {};
  for (const line of fs
    .readFileSync(path.join(storeDirectory, 'endpoint.env'), 'utf8')
    .split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  return {
    endpoint: values.VANTU_S3_ENDPOINT,
    region: values.VANTU_S3_REGION,
    forcePathStyle: true,
    accessKeyId: values.VANTU_S3_ACCESS_KEY,
    secretAccessKey: values.VANTU_S3_SECRET_KEY,
  };
}

module.exports = { storeSettings };
