#!/usr/bin/env bash
# scripts/object-store.sh keeps its promises on clusters of its own: two clusters started at once
# both come up, on ports of their own; a second start in a running cluster's directory, on a port
# in use, or in a path that the configuration file could not hold, is refused and harms nothing;
# stop is safe twice; a start killed half-way (SIGKILL, so that no trap of its own runs) leaves
# nothing behind once stop has run, and one interrupted with SIGTERM stops what it started by
# itself; either way the directory starts afresh after.
# Argument: scripts/object-store.sh.
set -euo pipefail
STORE_SCRIPT=$(realpath "$1")
for tool in ceph-mon ceph-osd radosgw; do
  command -v $tool >/dev/null || { echo "SKIP: no $tool (scripts/install-dependencies.sh)"; exit 77; }
done
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
WORK=$(mktemp -d /tmp/vantufs-object-store-script.XXXXXX)
cleanup() {
  local dir
  for dir in "$WORK"/*/; do "$STORE_SCRIPT" stop "$dir" || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

# processes_of DIR: the processes started with DIR's configuration file.
processes_of() {
  local pid
  for pid in $(pgrep -f -- "--conf $1/ceph.conf" || true); do
    [[ $pid != "$$" ]] && echo "$pid"
  done
  return 0
}
port_of() { sed -n 's#^VANTU_S3_ENDPOINT=http://127.0.0.1:##p' "$1/endpoint.env"; }
listening() { [[ -n $(ss -Htln "( sport = :$1 )") ]]; }
works() { "$STORE_SCRIPT" make-bucket "$1" "bucket-$RANDOM"; }

# Two at once.
mkdir -p "$WORK/a" "$WORK/b"
"$STORE_SCRIPT" start "$WORK/a" >"$WORK/a.out" 2>&1 &
first=$!
"$STORE_SCRIPT" start "$WORK/b" >"$WORK/b.out" 2>&1 || fail "the second start failed: $(cat "$WORK/b.out")"
wait "$first" || fail "the first start failed: $(cat "$WORK/a.out")"
[[ $(port_of "$WORK/a") != "$(port_of "$WORK/b")" ]] || fail "both clusters took one port"
works "$WORK/a" && works "$WORK/b" || fail "a cluster started beside another does not work"
[[ $(stat -c %a "$WORK/a/endpoint.env") == 600 ]] || fail "endpoint.env is not of mode 0600"
if grep -rqsF "$(sed -n 's/^VANTU_S3_SECRET_KEY=//p' "$WORK/a/endpoint.env")" "$WORK/a/log"; then
  fail "the secret key is in a log"
fi

# Refusals, which leave the running cluster as it was.
expect_refused() {
  local text=$1 output
  shift
  if output=$("$STORE_SCRIPT" start "$@" 2>&1); then fail "start $* succeeded"; fi
  [[ $output == *"$text"* ]] || fail "start $* said '$output'; expected: $text"
}
expect_refused "has a running cluster" "$WORK/a"
expect_refused "may not hold spaces" "$WORK/a b"
expect_refused "port $(port_of "$WORK/a") is in use" "$WORK/c" --port "$(port_of "$WORK/a")"
[[ -z $(processes_of "$WORK/c") ]] || fail "a refused start left processes"
works "$WORK/a" || fail "a refused start harmed the running cluster"

# Stop, twice.
port=$(port_of "$WORK/a")
"$STORE_SCRIPT" stop "$WORK/a"
"$STORE_SCRIPT" stop "$WORK/a" || fail "a second stop failed"
[[ -z $(processes_of "$WORK/a") ]] || fail "stop left processes: $(processes_of "$WORK/a")"
! listening "$port" || fail "port $port is still taken after stop"
works "$WORK/b" || fail "stopping one cluster harmed the other"
"$STORE_SCRIPT" stop "$WORK/b"

# kill_half_way SIGNAL DIR: starts a cluster in DIR and sends SIGNAL to the script once its
# monitor and OSD run.
kill_half_way() {
  local signal=$1 dir=$2 script tries
  mkdir -p "$dir"
  "$STORE_SCRIPT" start "$dir" >/dev/null 2>&1 &
  script=$!
  for ((tries = 0; tries < 1200; tries++)); do
    [[ -s $dir/run/osd.pid ]] && break
    kill -0 "$script" 2>/dev/null || fail "the start ended before its OSD ran"
    sleep 0.05
  done
  [[ -n $(processes_of "$dir") ]] || fail "no daemon was running"
  kill "-$signal" "$script"
  wait "$script" && fail "a start killed with $signal exited 0"
  return 0
}
kill_half_way KILL "$WORK/k"
[[ -n $(processes_of "$WORK/k") ]] || fail "nothing to stop after SIGKILL: the test proves nothing"
expect_refused "has a running cluster" "$WORK/k"
"$STORE_SCRIPT" stop "$WORK/k"
[[ -z $(processes_of "$WORK/k") ]] || fail "stop after a killed start left: $(processes_of "$WORK/k")"

kill_half_way TERM "$WORK/t"
[[ -z $(processes_of "$WORK/t") ]] || fail "an interrupted start left: $(processes_of "$WORK/t")"

"$STORE_SCRIPT" start "$WORK/k" >/dev/null || fail "no fresh start after a killed one"
works "$WORK/k" || fail "the cluster started after a killed one does not work"
"$STORE_SCRIPT" stop "$WORK/k"
echo "object-store.sh: parallel starts, refusals, stops and interrupted starts as promised"
