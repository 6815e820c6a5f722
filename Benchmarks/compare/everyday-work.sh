#!/usr/bin/env bash
# Everyday workloads of the comparison benchmark (compare.sh), each timed on one directory:
#   everyday-work.sh make FIXTURES            makes what they need, once (the only step that may
#                                             reach the npm registry, to fill a local cache)
#   everyday-work.sh WORKLOAD DIR FIXTURES    runs WORKLOAD in DIR (empty) and prints its seconds
# Workloads:
#   sqlite-delete, sqlite-wal  10,000 inserts in 1,000 transactions with the sqlite3 shell, in
#                              journal mode DELETE or WAL (synchronous FULL, sqlite's default:
#                              every commit waits for its fsyncs)
#   venv                       python3 -m venv (with pip, as made by default), Debian's python3
#                              unless PYTHON names another
#   npm-install                npm install of a fixed set of packages from the lock file made
#                              once, offline from the local cache, so no figure measures the
#                              network
#   echo-append                4,000 x `echo line >> log`, each a shell append: open, write, close
set -euo pipefail

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

# The packages npm installs: a fixed set, pinned, of about a hundred packages with their
# dependencies.
PACKAGES='{"name":"everyday-bench","version":"1.0.0","private":true,"dependencies":{
  "express":"4.21.2","lodash":"4.17.21","commander":"12.1.0","chalk":"4.1.2",
  "semver":"7.6.3","debug":"4.3.7","yargs":"17.7.2","uuid":"10.0.0"}}'
# Debian's python3, whose venv module python3-venv brings.
PYTHON=${PYTHON:-/usr/bin/python3}
# The lock file names every tarball (some set-ups leave the registry's out), so an offline
# install needs nothing but the cache.
NPM_FLAGS=(--no-audit --no-fund --no-update-notifier --loglevel=error
  --omit-lockfile-registry-resolved=false)

make_fixtures() {
  local fixtures=$1 mode script i j
  mkdir -p "$fixtures/npm-project"
  for mode in delete wal; do
    script=$fixtures/sqlite-$mode.sql
    {
      echo "PRAGMA journal_mode=${mode^^};"
      echo 'CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT, amount INTEGER);'
      for ((i = 0; i < 1000; i++)); do
        echo 'BEGIN;'
        for ((j = 0; j < 10; j++)); do
          echo "INSERT INTO item(name, amount) VALUES('item $i-$j', $((i * 10 + j)));"
        done
        echo 'COMMIT;'
      done
    } >"$script"
  done
  # The cache and the lock file, made once in a scratch directory.
  printf '%s\n' "$PACKAGES" >"$fixtures/npm-project/package.json"
  (cd "$fixtures/npm-project" &&
    npm install --cache "$fixtures/npm-cache" "${NPM_FLAGS[@]}" >/dev/null) ||
    { echo "everyday-work: cannot fill the npm cache" >&2; return 1; }
  rm -rf "$fixtures/npm-project/node_modules"
}

run() {
  local work=$1 dir=$2 fixtures=$3 start count i
  case $work in
    sqlite-delete | sqlite-wal)
      start=$(now)
      sqlite3 "$dir/bench.db" <"$fixtures/$work.sql" >/dev/null
      since "$start"
      count=$(sqlite3 "$dir/bench.db" 'SELECT count(*) FROM item;')
      [[ $count == 10000 ]] || { echo "everyday-work: $count rows, not 10000" >&2; return 1; } ;;
    venv)
      start=$(now)
      "$PYTHON" -m venv "$dir/venv"
      since "$start"
      "$dir/venv/bin/python" -c 'import pip' || return 1 ;;
    npm-install)
      cp "$fixtures/npm-project/package.json" "$fixtures/npm-project/package-lock.json" "$dir/"
      start=$(now)
      (cd "$dir" && npm install --offline --cache "$fixtures/npm-cache" "${NPM_FLAGS[@]}" \
        >/dev/null)
      since "$start"
      [[ -f $dir/node_modules/express/package.json ]] || return 1 ;;
    echo-append)
      start=$(now)
      for ((i = 0; i < 4000; i++)); do echo line >>"$dir/log"; done
      since "$start"
      [[ $(wc -l <"$dir/log") == 4000 ]] || return 1 ;;
    *) echo "everyday-work: unknown workload $work" >&2; return 2 ;;
  esac
}

case ${1:-} in
  make) make_fixtures "$2" ;;
  *) run "$@" ;;
esac
