#!/usr/bin/env bash
# Makes a state directory for the object-store helper on a store started by
# scripts/object-store.sh: writes HOME_DIR/settings.json (mode 0600) from the store's endpoint.env,
# so that VANTU_HOME=HOME_DIR VANTU_REPO_ROOT=BUCKET serves a bucket of it (made with
# `scripts/object-store.sh make-bucket STORE_DIR BUCKET`).
#
# usage: make-home.sh STORE_DIR HOME_DIR
set -euo pipefail
(($# == 2)) || {
  echo "usage: make-home.sh STORE_DIR HOME_DIR" >&2
  exit 2
}
store=$1 home=$2
mkdir -p "$home"
chmod 700 "$home"
# The keys are read here and written straight into the settings file, never echoed.
node - "$(dirname "$0")/store-settings.js" "$store" "$home/settings.json" <<'JS'
const fs = require('node:fs');
const [module, storeDirectory, settingsFile] = process.argv.slice(2);
const settings = require(require('node:path').resolve(module)).storeSettings(storeDirectory);
fs.writeFileSync(settingsFile, `${JSON.stringify(settings)}\n`, { mode: 0o600 });
fs.chmodSync(settingsFile, 0o600);
JS
