#!/usr/bin/env bash
# A throw-away S3 object store for tests and benchmarks: one Ceph monitor, one OSD keeping its
# data in memory (memstore) and radosgw serving S3 on 127.0.0.1, every file, socket and log under
# one state directory. Run as root (the daemons run as the caller); the Ceph packages come from
# scripts/install-dependencies.sh.
#
# usage: scripts/object-store.sh start STATE_DIR [--port N]
#          starts a fresh cluster (what an earlier, stopped one left in STATE_DIR is removed),
#          makes an S3 user and exits 0 once a signed request of that user is answered. Writes
#          STATE_DIR/endpoint.env (mode 0600): VANTU_S3_ENDPOINT, VANTU_S3_REGION,
#          VANTU_S3_ACCESS_KEY, VANTU_S3_SECRET_KEY. The S3 port is N, or a free one it picks;
#          a port in use, or a STATE_DIR whose cluster still runs, is refused. A start that fails
#          or is interrupted stops what it started.
#        scripts/object-store.sh stop STATE_DIR
#          stops radosgw, then the OSD, then the monitor (an OSD stopped after its monitor waits
#          for it in vain). Safe to call twice, and after a start killed half-way: it finds the
#          daemons by the configuration file named on their command lines.
#        scripts/object-store.sh make-bucket STATE_DIR NAME
#          creates the bucket NAME (3 to 63 lower-case letters, digits, dots and hyphens), which
#          must not exist yet.
#
# Environment: VANTU_OBJECT_STORE_TIMEOUT, the seconds a start may take (default 180).
set -euo pipefail

die() {
  echo "object-store: $*" >&2
  exit 1
}
usage() {
  sed -n '7,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

(($# >= 2)) || usage
command=$1
[[ -n $2 ]] || usage
STATE=$(realpath -m "$2")
# The path goes into ceph.conf, whose parser would cut it at a comment sign, expand a dollar sign
# and trim spaces.
[[ $STATE != *[[:space:]\$\#\;\"\'\\=]* ]] ||
  die "the state directory's path may not hold spaces or any of \$ # ; \" ' \\ ="
if [[ $command == start ]]; then
  mkdir -p "$STATE"
  STATE=$(realpath "$STATE")
fi
shift 2
CONF=$STATE/ceph.conf
RUN=$STATE/run
ENDPOINT_FILE=$STATE/endpoint.env
REGION=us-east-1
# Ceph's tools read CEPH_ARGS and CEPH_CONF besides their arguments: nothing of another cluster
# may leak in.
unset CEPH_ARGS CEPH_CONF
ceph_client=(--conf "$CONF" --name client.admin)

# --- finding our daemons ----------------------------------------------------------------------

# pids_of PROGRAM...: the processes running one of the PROGRAMs with this state directory's
# configuration file as their --conf argument: the daemons of this cluster and the Ceph clients
# a start was running, and nothing else on the machine.
pids_of() {
  local dir pid comm arguments wanted program
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    read -r comm 2>/dev/null <"$dir/comm" || continue
    wanted=0
    for program in "$@"; do [[ $comm == "$program" ]] && wanted=1; done
    ((wanted)) || continue
    arguments=$(tr '\0' '\n' <"$dir/cmdline" 2>/dev/null) || continue
    [[ $'\n'$arguments$'\n' == *$'\n--conf\n'"$CONF"$'\n'* ]] && echo "$pid"
  done
  return 0
}

all_programs=(radosgw radosgw-admin ceph ceph-osd ceph-mon)

# stop_programs SECONDS PROGRAM...: ends those processes of this cluster, with SIGTERM first and
# SIGKILL for those still there after SECONDS.
stop_programs() {
  local seconds=$1 pids tries
  shift
  mapfile -t pids < <(pids_of "$@")
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for ((tries = 0; tries < seconds * 20; tries++)); do
    mapfile -t pids < <(pids_of "$@")
    ((${#pids[@]})) || return 0
    sleep 0.05
  done
  echo "object-store: $* still running after ${seconds} s: killing ${pids[*]}" >&2
  kill -KILL "${pids[@]}" 2>/dev/null || true
  for ((tries = 0; tries < 100; tries++)); do
    mapfile -t pids < <(pids_of "$@")
    ((${#pids[@]})) || return 0
    sleep 0.05
  done
  die "cannot end ${pids[*]}"
}

stop_cluster() {
  # radosgw first, with whatever client a start was running; then the OSD, which tells its
  # monitor it is going; the monitor last.
  stop_programs 10 radosgw radosgw-admin ceph
  stop_programs 10 ceph-osd
  stop_programs 10 ceph-mon
  rm -f "$RUN"/*.pid
}

# --- ports ------------------------------------------------------------------------------------

port_in_use() { [[ -n $(ss -Htan "( sport = :$1 )" 2>/dev/null) ]]; }

# A free port, picked at random from a range above the usual services and below the kernel's
# ephemeral ports, where a client's own port could take it any moment.
free_port() {
  local port tries ephemeral=32768
  read -r ephemeral _ </proc/sys/net/ipv4/ip_local_port_range || true
  ((ephemeral > 21000)) || ephemeral=32768
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % (ephemeral - 20000)))
    port_in_use "$port" || {
      echo "$port"
      return 0
    }
  done
  die "no free port found"
}

# listener_pids PORT: the processes listening on 127.0.0.1:PORT.
listener_pids() {
  ss -Htlnp "( sport = :$1 )" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

# --- start ------------------------------------------------------------------------------------

log_tail() {
  local file
  for file in "$@"; do
    [[ -s $file ]] || continue
    echo "--- last lines of $file:" >&2
    tail -n 15 "$file" >&2
  done
}

DEADLINE=
# wait_until WHAT COMMAND...: polls COMMAND until it succeeds, failing the start at the deadline.
wait_until() {
  local what=$1
  shift
  until "$@"; do
    if ((SECONDS >= DEADLINE)); then
      log_tail "$STATE/log/"*.log
      die "timed out waiting for $what"
    fi
    sleep 0.1
  done
}

# daemon NAME PROGRAM ARGUMENTS...: runs a Ceph daemon in the foreground of a session of its own
# (so that a terminal's ^C to the caller does not reach it), its standard streams in its log
# directory and without this script's lock, and records its pid.
daemon() {
  local name=$1
  shift
  setsid "$@" --conf "$CONF" -f </dev/null >>"$STATE/log/$name.out" 2>&1 9>&- &
  echo $! >"$RUN/$name.pid"
}

write_conf() {
  local mon_port=$1 rgw_port=$2
  cat >"$CONF" <<EOF
# Written by scripts/object-store.sh for one test cluster; rewritten by its next start.
[global]
fsid = $(cat /proc/sys/kernel/random/uuid)
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
ms bind msgr1 = false
run dir = $RUN
admin socket = $RUN/\$name.asok
log file = $STATE/log/\$name.log
mon cluster log file = $STATE/log/cluster.log
auth allow insecure global id reclaim = false
# One OSD holds every copy: pools of size 1, placement across OSDs rather than hosts.
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
# The default of 1 s between proposals makes radosgw's first start (its realm, zone and pools, a
# few dozen map changes) take about 8 s.
paxos propose interval = 0.05

[mon]
mon data = $STATE/mon
mon initial members = a
# A monitor stops when its disk has less than 5 % free: this one's store is a few megabytes, and
# a test machine's disk may well be that full.
mon data avail crit = 0
mon data avail warn = 1

[osd]
osd data = $STATE/osd
osd objectstore = memstore
# Only the capacity the OSD reports (it is full at 95 % of it); what it holds takes RAM as used.
memstore device bytes = $((64 << 30))
osd crush update on start = true

[client.admin]
keyring = $STATE/admin.keyring
# The command-line clients need no sockets of their own, and give up on a monitor that is gone.
admin socket =
client mount timeout = 30

[client.rgw.gw]
keyring = $STATE/rgw.keyring
rgw data = $STATE/rgw
# Without tcp_nodelay a GET on a kept-alive connection waits for the client's delayed ACK (about
# 50 ms a request instead of a few).
rgw frontends = beast endpoint=127.0.0.1:$rgw_port tcp_nodelay=1
# Deleted and overwritten objects are collected after 2 h by default, and an OSD in memory keeps
# them in RAM until then.
rgw gc obj min wait = 10
rgw gc processor period = 10
rgw gc processor max time = 10
EOF
}

# The S3 user, made through the admin tool, whose JSON answer never reaches a log or the screen.
create_user() {
  local answer
  answer=$(radosgw-admin "${ceph_client[@]}" user create --uid=vantu --display-name=VantuFS \
    2>>"$STATE/log/radosgw-admin.out") || die "radosgw-admin user create failed"
  (
    umask 077
    node -e '
      const user = JSON.parse(require("fs").readFileSync(0, "utf8"));
      const key = user.keys.find((k) => k.user === "vantu");
      const [endpoint, region] = process.argv.slice(1);
      process.stdout.write(
        `VANTU_S3_ENDPOINT=${endpoint}\nVANTU_S3_REGION=${region}\n` +
        `VANTU_S3_ACCESS_KEY=${key.access_key}\nVANTU_S3_SECRET_KEY=${key.secret_key}\n`);
    ' "http://127.0.0.1:$RGW_PORT" "$REGION" <<<"$answer" >"$ENDPOINT_FILE.new"
  ) || die "cannot read the new user's keys"
  chmod 600 "$ENDPOINT_FILE.new"
  mv "$ENDPOINT_FILE.new" "$ENDPOINT_FILE"
}

# s3 METHOD PATH [CURL ARGUMENTS...]: one request signed with the user's keys; prints the HTTP
# status. The keys reach curl on its standard input, never on a command line. curl signs no hash
# of the body by itself, which radosgw requires: the request says it sends it unsigned.
s3() {
  local method=(-X "$1") path=$2
  shift 2
  # curl -X HEAD would wait for the body that the answer's length announces.
  [[ ${method[1]} == HEAD ]] && method=(--head)
  # shellcheck disable=SC1090
  source "$ENDPOINT_FILE"
  curl -sS -o /dev/null -w '%{http_code}' --max-time 30 "${method[@]}" \
    --aws-sigv4 "aws:amz:$VANTU_S3_REGION:s3" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    -K - "$@" "$VANTU_S3_ENDPOINT$path" \
    <<<"user = \"$VANTU_S3_ACCESS_KEY:$VANTU_S3_SECRET_KEY\""
}

osd_up() {
  ceph "${ceph_client[@]}" --connect-timeout 30 osd stat 2>/dev/null | grep -q '1 up'
}

# radosgw is ready when it is the one listening on its port (not a process that took the port
# meanwhile) and answers.
rgw_ready() {
  local pid listeners
  pid=$(cat "$RUN/rgw.pid")
  kill -0 "$pid" 2>/dev/null || {
    log_tail "$STATE/log/client.rgw.gw.log" "$STATE/log/rgw.out"
    die "radosgw exited"
  }
  listeners=$(listener_pids "$RGW_PORT" | xargs)
  [[ -z $listeners || $listeners == "$pid" ]] ||
    die "port $RGW_PORT was taken by another process meanwhile (pid $listeners)"
  [[ -n $listeners ]] || return 1
  curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$RGW_PORT/"
}

user_ready() { [[ $(s3 GET /) == 200 ]]; }

start_cluster() {
  local rgw_port= mon_port running osd_uuid osd_id
  while (($# > 0)); do
    case $1 in
      --port)
        [[ ${2-} =~ ^[1-9][0-9]*$ ]] && (($2 < 65536)) || die "--port takes a port number"
        rgw_port=$2
        shift 2
        ;;
      *) usage ;;
    esac
  done
  local tool
  for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool ss curl node; do
    command -v "$tool" >/dev/null || die "no $tool: run scripts/install-dependencies.sh"
  done
  running=$(pids_of "${all_programs[@]}" | xargs)
  [[ -z $running ]] ||
    die "$STATE has a running cluster (pids ${running:-unknown}): stop it first"
  DEADLINE=$((SECONDS + ${VANTU_OBJECT_STORE_TIMEOUT:-180}))

  # From here a failure, ^C or SIGTERM stops what was started.
  trap 'status=$?; trap - EXIT; ((status == 0)) || stop_cluster; exit $status' EXIT
  trap 'exit 130' INT TERM HUP

  # Ports are picked and taken under one machine-wide lock, so that two starts at once cannot pick
  # the same one: the lock is held until both listeners are up (the daemons do not inherit it).
  exec 9>>/tmp/vantufs-object-store.lock
  flock -w $((DEADLINE - SECONDS)) 9 || die "another start holds /tmp/vantufs-object-store.lock"
  if [[ -n $rgw_port ]]; then
    ! port_in_use "$rgw_port" || die "port $rgw_port is in use"
  else
    rgw_port=$(free_port)
  fi
  mon_port=$(free_port)
  while [[ $mon_port == "$rgw_port" ]]; do mon_port=$(free_port); done
  RGW_PORT=$rgw_port

  rm -rf --one-file-system "$STATE/mon" "$STATE/osd" "$STATE/rgw" "$RUN" "$STATE/log" \
    "$STATE"/*.keyring "$STATE/monmap" "$ENDPOINT_FILE" "$CONF"
  mkdir -p "$STATE/mon" "$STATE/osd" "$STATE/rgw" "$RUN" "$STATE/log"
  (umask 077 && write_conf "$mon_port" "$rgw_port")

  # The monitor, with the administrator's key in its keyring.
  (
    umask 077
    ceph-authtool --create-keyring "$STATE/mon.keyring" --gen-key -n mon. --cap mon 'allow *'
    ceph-authtool --create-keyring "$STATE/admin.keyring" --gen-key -n client.admin \
      --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
    ceph-authtool "$STATE/mon.keyring" --import-keyring "$STATE/admin.keyring"
    monmaptool --create --fsid "$(sed -n 's/^fsid = //p' "$CONF")" \
      --addv a "[v2:127.0.0.1:$mon_port]" "$STATE/monmap"
    ceph-mon --conf "$CONF" --mkfs -i a --monmap "$STATE/monmap" --keyring "$STATE/mon.keyring"
  ) >>"$STATE/log/setup.out" 2>&1 || {
    log_tail "$STATE/log/setup.out"
    die "cannot make the monitor"
  }
  daemon mon ceph-mon -i a

  # The OSD (number 0): its key made into its keyring and handed to the monitor in a file, never
  # on a command line; its memstore made in a data directory that must exist first.
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  osd_id=0
  (
    umask 077
    ceph-authtool --create-keyring "$STATE/osd/keyring" --gen-key --name "osd.$osd_id"
    printf '{"cephx_secret": "%s"}\n' \
      "$(ceph-authtool "$STATE/osd/keyring" --print-key --name "osd.$osd_id")" \
      >"$STATE/osd-secret.json"
  ) >>"$STATE/log/setup.out" 2>&1
  ceph "${ceph_client[@]}" --connect-timeout 30 osd new "$osd_uuid" "$osd_id" \
    -i "$STATE/osd-secret.json" >>"$STATE/log/setup.out" 2>&1 || {
    log_tail "$STATE/log/setup.out" "$STATE/log/mon.a.log"
    die "cannot register the OSD"
  }
  rm -f "$STATE/osd-secret.json"
  ceph-osd --conf "$CONF" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" \
    --keyring "$STATE/osd/keyring" >>"$STATE/log/setup.out" 2>&1 || {
    log_tail "$STATE/log/setup.out"
    die "cannot make the OSD"
  }
  daemon osd ceph-osd -i "$osd_id" --keyring "$STATE/osd/keyring"
  wait_until "the OSD to be up" osd_up

  # radosgw, with a key that may use the monitor and the OSD's pools.
  (
    umask 077
    ceph "${ceph_client[@]}" --connect-timeout 30 auth get-or-create client.rgw.gw mon 'allow rw' osd 'allow rwx' \
      -o "$STATE/rgw.keyring"
  ) 2>>"$STATE/log/setup.out" || {
    log_tail "$STATE/log/setup.out"
    die "cannot make radosgw's key"
  }
  daemon rgw radosgw -n client.rgw.gw
  wait_until "radosgw on 127.0.0.1:$RGW_PORT" rgw_ready
  flock -u 9
  exec 9>&-

  create_user
  wait_until "the S3 user" user_ready
  echo "object store ready: http://127.0.0.1:$RGW_PORT (keys in $ENDPOINT_FILE)"
}

make_bucket() {
  (($# == 1)) || usage
  local name=$1 status
  [[ $name =~ ^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$ ]] ||
    die "bad bucket name '$name': 3 to 63 lower-case letters, digits, dots and hyphens"
  [[ -r $ENDPOINT_FILE ]] || die "no object store in $STATE (no endpoint.env)"
  # radosgw answers 200 to a PUT of a bucket its user owns already: a test that picked a name in
  # use would share the bucket without a word, so the name must be new.
  status=$(s3 HEAD "/$name") || die "cannot reach the object store of $STATE"
  [[ $status == 404 ]] || die "bucket $name exists (HTTP status $status)"
  status=$(s3 PUT "/$name") || die "cannot reach the object store of $STATE"
  [[ $status == 200 ]] || die "creating bucket $name: HTTP status $status"
}

case $command in
  start) start_cluster "$@" ;;
  stop) (($# == 0)) || usage; stop_cluster ;;
  make-bucket) make_bucket "$@" ;;
  *) usage ;;
esac
