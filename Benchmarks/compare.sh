#!/usr/bin/env bash
# Comparison benchmark, run by hand (never by the tests): the same workloads on a plain directory
# (native), libfuse's passthrough_ll example, sshfs over a local sftp-server joined by two pipes
# (no sshd, no network), rclone mount of the plain directory (--vfs-cache-mode writes) and vantufs
# with the reference helper, interleaved in rounds. Prints a
# table of medians with vantufs's ratios against passthrough_ll and sshfs, and draws a bar chart
# of every target's slowdown against passthrough_ll (compare.png), and a second chart of the
# parallel and latency workloads (compare-concurrent.png).
#
# usage: Benchmarks/compare.sh [--rounds N] [--quick] [--out DIR] [--vantufs PATH]
#                              [--helper PATH] [--vantufs-options OPTS] [--only LIST]
#   --rounds N             interleaved rounds (default 3); the table shows the medians
#   --quick                for development: 1 round, 2,000 files, a smaller tree, 64 MiB files
#   --out DIR              where results go (default /tmp/vantufs-compare-<time>)
#   --vantufs PATH         the vantufs binary (default build/vantufs, built when missing)
#   --helper PATH          the helper vantufs runs (default helpers/directory-helper.js)
#   --vantufs-options OPTS extra -o options for vantufs (e.g. writeback_cache)
#   --before PATH:HELPER   also run this vantufs binary with this helper (target vantufs_before),
#                          interleaved with the others: before and after a change in one run
#                          (rounds go in pairs, the two trading places in the second: give
#                          an even --rounds; the parallel workloads too, the latency ones run
#                          vantufs alone)
#   --only LIST            comma list of workloads to run (names as in results.tsv); "single"
#                          stands for the single-threaded ones, "concurrent" for the parallel
#                          and latency ones, "everyday" for sqlite, venv, npm and echo
#
# Workloads: fio sequential write and cold read with 1 MiB and 128 KiB blocks, cold random 4 KiB
# reads, create / cold stat / cold readdir / unlink of 10,000 empty files, untar of /usr/include
# (links dereferenced, ~9k entries) and a git clone --no-hardlinks of this repository. Every
# workload runs on a fresh mount of each file system; "cold" also drops the kernel's caches.
# Parallel and latency workloads (compare/*.js): an unrelated stat while a read is held 2 s by
# compare/delay-proxy.js (vantufs only: what holds an sshfs read back would not be the same
# thing); create, cold stat and unlink of 10,000 files in each of 8 processes and in 1
# (parmeta-8, parmeta-1); cold random 4 KiB reads with 4 fio jobs and with 1, each job in its own
# quarter of the file (randread-4k-cold-4j, -1j); a cold listing with an lstat
# of every entry; and, with 1 ms added to every vantufs answer (delay-proxy.js) and to every sftp
# message each way (compare/sftp-delay.js), create of 1,000 files, cold stat of 1,000, a cold
# sequential read of 64 MiB and 4 parallel sequential readers of 16 MiB each (vantufs-delay and
# sshfs-delay only).
# Everyday workloads (compare/everyday-work.sh), also on vantufs-wb (vantufs with -o
# writeback_cache, which runs untar and git clone too): sqlite in journal modes DELETE and WAL (10,000 inserts in 1,000
# transactions), python3 -m venv, an offline npm install of a fixed set of packages from a cache
# filled once at the start, and 4,000 x `echo line >> log`.
# Installs what it needs from Debian (fio, sshfs, openssh-sftp-server, gnuplot-nox, libfuse3-dev,
# sqlite3, python3-venv) and builds passthrough_ll from the examples libfuse3-dev ships. Needs
# root for drop_caches.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
HERE=$REPO/Benchmarks/compare
ROUNDS=3
QUICK=0
OUT=/tmp/vantufs-compare-$(date -u +%Y%m%d-%H%M%S)
VANTUFS=$REPO/build/vantufs
HELPER=$REPO/helpers/directory-helper.js
VANTUFS_OPTIONS=
ONLY=
BEFORE=
while (($# > 0)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --out) OUT=$2; shift 2 ;;
    --vantufs) VANTUFS=$2; shift 2 ;;
    --helper) HELPER=$2; shift 2 ;;
    --vantufs-options) VANTUFS_OPTIONS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --before) BEFORE=$2; shift 2 ;;
    -h | --help) sed -n '2,46p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "compare: --rounds takes a positive count" >&2; exit 2; }

if ((QUICK)); then
  [[ $ROUNDS == 3 ]] && ROUNDS=1
  FILES=2000 FILE_SIZE=64M RANDREAD_SECONDS=3
else
  FILES=10000 FILE_SIZE=256M RANDREAD_SECONDS=10
fi

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { echo "compare: $*" >&2; exit 1; }

# --- what it needs ----------------------------------------------------------------------------

((EUID == 0)) || die "needs root (drop_caches, FUSE mounts of the comparison file systems)"
[[ -c /dev/fuse ]] || die "needs /dev/fuse"
PASSTHROUGH_SOURCE=/usr/share/doc/libfuse3-dev/examples/passthrough_ll.c
SFTP_SERVER=/usr/lib/openssh/sftp-server
missing=()
command -v fio >/dev/null || missing+=(fio)
command -v sshfs >/dev/null || missing+=(sshfs)
command -v rclone >/dev/null || missing+=(rclone)
[[ -x $SFTP_SERVER ]] || missing+=(openssh-sftp-server)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
[[ -f $PASSTHROUGH_SOURCE ]] || missing+=(libfuse3-dev)
command -v gcc >/dev/null || missing+=(gcc)
command -v pkg-config >/dev/null || missing+=(pkg-config)
command -v git >/dev/null || missing+=(git)
command -v fusermount3 >/dev/null || missing+=(fuse3)
command -v sqlite3 >/dev/null || missing+=(sqlite3)
/usr/bin/python3 -c 'import ensurepip, venv' 2>/dev/null || missing+=(python3-venv)
if ((${#missing[@]} > 0)); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}")
  "${apt[@]}" >/dev/null || { apt-get update -q >/dev/null && "${apt[@]}" >/dev/null; }
fi
command -v node >/dev/null || die "needs node (the reference helper runs on it)"
if [[ ! -x $VANTUFS ]]; then
  [[ $VANTUFS == "$REPO/build/vantufs" ]] || die "no vantufs binary at $VANTUFS"
  log "building vantufs"
  "$REPO/scripts/build.sh" >/dev/null
fi
VANTUFS=$(realpath "$VANTUFS")
[[ -f $HELPER ]] || die "no helper at $HELPER"
HELPER=$(realpath "$HELPER")

mkdir -p "$OUT"
OUT=$(realpath "$OUT")
WORK=$(mktemp -d /tmp/vantufs-compare-work.XXXXXX)
FIXTURES=$WORK/fixtures
mkdir -p "$FIXTURES"
PASSTHROUGH=$FIXTURES/passthrough_ll
# shellcheck disable=SC2046
gcc -O2 -o "$PASSTHROUGH" "$PASSTHROUGH_SOURCE" $(pkg-config fuse3 --cflags --libs) ||
  die "cannot build passthrough_ll from $PASSTHROUGH_SOURCE"

TARGETS=(native passthrough_ll sshfs rclone vantufs)
[[ -n $BEFORE ]] && TARGETS+=(vantufs_before)
# The latency workloads have targets of their own: the same file systems behind a delay; the
# parallel ones leave rclone out.
targets_of() {
  case $1 in
    stat-during-read) echo vantufs-slowread ;;
    delay-*) echo sshfs-delay vantufs-delay ;;
    parmeta-* | randread-4k-cold-?j | liststat-cold)
      echo native passthrough_ll sshfs vantufs ${BEFORE:+vantufs_before} ;;
    sqlite-* | venv | npm-install | echo-append | untar | git-clone)
      echo "${TARGETS[@]}" vantufs-wb ;;
    *) echo "${TARGETS[@]}" ;;
  esac
}
MOUNT_PID=
SFTP_PID=
MOUNTED=
DELAYS=() # the environment of the delay proxy of the vantufs target being mounted

# --- mounting ---------------------------------------------------------------------------------

# A delayed target (sshfs-delay, vantufs-delay, vantufs-slowread) serves its plain one's files.
source_of() { echo "$WORK/source/${1%%-*}"; }
mount_point_of() { [[ $1 == native ]] && source_of native || echo "$WORK/mnt/${1%%-*}"; }

# write_config and wait_for_mount, as the mount tests mount too.
MOUNT_DRIVE_ID=compare RESOURCE=$WORK/resource DATA=$(source_of vantufs)
source "$REPO/scripts/mount-lib.sh"
fail() { die "$* (logs in $OUT)"; }

# mount_target TARGET: mounts TARGET's source directory at its mount point (native: nothing).
mount_target() {
  local target=$1 source mnt
  source=$(source_of "$target")
  mnt=$(mount_point_of "$target")
  [[ $target == native ]] && return 0
  mkdir -p "$mnt"
  case $target in
    passthrough_ll)
      "$PASSTHROUGH" -f -o source="$source" "$mnt" 2>>"$OUT/$target.log" &
      MOUNT_PID=$! ;;
    sshfs | sshfs-delay)
      # sshfs speaks sftp on its standard input and output (-o passive); the FIFOs are opened in
      # an order that lets both sides get past their open.
      rm -f "$WORK/to-server" "$WORK/to-client"
      mkfifo "$WORK/to-server" "$WORK/to-client"
      local server=("$SFTP_SERVER")
      [[ $target == sshfs-delay ]] && server=(node "$HERE/sftp-delay.js" "$SFTP_SERVER")
      "${server[@]}" <"$WORK/to-server" >"$WORK/to-client" 2>>"$OUT/$target.log" &
      SFTP_PID=$!
      sshfs -f -o passive "localhost:$source" "$mnt" >"$WORK/to-server" <"$WORK/to-client" \
        2>>"$OUT/$target.log" &
      MOUNT_PID=$! ;;
    rclone)
      # Its write cache is what lets programs open files for reading and writing at once (git).
      rclone mount "$source" "$mnt" --config /dev/null --vfs-cache-mode writes \
        --cache-dir "$WORK/rclone-cache" 2>>"$OUT/$target.log" &
      MOUNT_PID=$! ;;
    vantufs*)
      local options=() resource=$RESOURCE extra=$VANTUFS_OPTIONS
      [[ $target == vantufs-wb ]] && extra=writeback_cache${extra:+,$extra}
      [[ -n $extra ]] && options=(-o "$extra")
      local binary=$VANTUFS
      case $target in
        vantufs | vantufs-wb) ;;
        vantufs_before) resource=$WORK/resource-before binary=${BEFORE%%:*} ;;
        *) resource=$WORK/resource-delayed ;;
      esac
      env "${DELAYS[@]}" "$binary" "$resource" "$mnt" -f "${options[@]}" 2>>"$OUT/$target.log" &
      MOUNT_PID=$! ;;
  esac
  MOUNTED=$mnt
  wait_for_mount "$mnt" "$MOUNT_PID" "$target"
}

unmount_target() {
  local tries
  [[ -n $MOUNTED ]] || return 0
  for ((tries = 0; tries < 50; tries++)); do
    fusermount3 -u "$MOUNTED" 2>/dev/null && break
    sleep 0.1
  done
  mountpoint -q "$MOUNTED" && umount -l "$MOUNTED"
  for pid in $MOUNT_PID $SFTP_PID; do
    for ((tries = 0; tries < 100; tries++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
  done
  MOUNTED= MOUNT_PID= SFTP_PID=
}

cleanup() {
  trap - EXIT INT TERM
  unmount_target || true
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'echo "compare: interrupted" >&2; exit 130' INT TERM

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# --- fixtures ---------------------------------------------------------------------------------

log "making fixtures in $WORK (results in $OUT)"
TREE_SOURCE=/usr/include
if ((QUICK)); then
  tar -ch --hard-dereference -f "$FIXTURES/tree.tar" -C /usr/include linux c++ x86_64-linux-gnu \
    2>/dev/null || true
else
  tar -ch --hard-dereference -f "$FIXTURES/tree.tar" -C / usr/include 2>/dev/null || true
fi
ENTRIES=$(tar -tf "$FIXTURES/tree.tar" | wc -l)
((ENTRIES > 0)) || die "cannot make the archive from $TREE_SOURCE"
git clone -q --bare --no-hardlinks "$REPO" "$FIXTURES/origin.git"
head -c "$(numfmt --from=iec "$FILE_SIZE")" /dev/urandom >"$FIXTURES/read.bin"
for target in "${TARGETS[@]}"; do
  mkdir -p "$(source_of "$target")"
  cp "$FIXTURES/read.bin" "$(source_of "$target")/read.bin"
  node "$HERE/metadata-work.js" make "$(source_of "$target")/files" "$FILES" >/dev/null
done
mkdir -p "$RESOURCE"
write_config "$HELPER"
# The delayed vantufs targets run the reference helper behind delay-proxy.js.
mkdir -p "$WORK/resource-delayed"
sed "s|\"helperPath\":\"[^\"]*\"|\"helperPath\":\"$HERE/delay-proxy.js\"|" \
  "$WORK/resource/mount-config.json" >"$WORK/resource-delayed/mount-config.json"
head -c 65536 /dev/urandom >"$(source_of vantufs)/slow.bin"
if [[ -n $BEFORE ]]; then
  mkdir -p "$WORK/resource-before"
  (RESOURCE=$WORK/resource-before DATA=$(source_of vantufs_before) &&
    write_config "$(realpath "${BEFORE#*:}")")
fi

# passthrough_ll holds a descriptor for every inode the kernel knows of, so its parallel metadata
# workload makes no more files than its limit of open files allows (leaving 4,000 for the rest).
PASSTHROUGH_PARALLEL_FILES=$FILES
limit=$(ulimit -Hn)
if [[ $limit != unlimited ]] && ((8 * FILES + 4000 > limit)); then
  PASSTHROUGH_PARALLEL_FILES=$(((limit - 4000) / 8 / 1000 * 1000))
  log "passthrough_ll: $PASSTHROUGH_PARALLEL_FILES files per process in parmeta (open files: $limit)"
fi

RESULTS=$OUT/results.tsv
{
  printf 'files\t%s\nentries\t%s\n' "$FILES" "$ENTRIES"
  printf 'passthrough_ll parallel files\t%s\n' "$PASSTHROUGH_PARALLEL_FILES"
  printf 'machine\t%s cores, %s, load: %s\n' "$(nproc)" "$(uname -r)" "$(uptime | sed 's/.*load/load/')"
} >"$RESULTS"

# --- workloads --------------------------------------------------------------------------------

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" -v scale="$2" 'BEGIN { printf "%.3f", (b - a) * scale }'; }

# fio_figure FILE bw|iops: the figure of the one job in fio's JSON output.
fio_figure() {
  node -e '
    const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).jobs[0];
    if (j.error) throw new Error(`fio error ${j.error}`);
    const side = j.write.io_bytes > 0 ? j.write : j.read;
    process.stdout.write(process.argv[2] === "iops" ? side.iops.toFixed(0)
                                                    : (side.bw_bytes / 1048576).toFixed(1));' "$1" "$2"
}

fio_run() {
  local out=$1 figure=$2
  shift 2
  fio --output-format=json --output="$out" --ioengine=psync --direct=0 --fallocate=none \
    --group_reporting "$@" >/dev/null && fio_figure "$out" "$figure"
}

# run WORKLOAD TARGET: one measurement on a fresh mount; prints the figure.
run() {
  local work=$1 target=$2 mnt source figure
  source=$(source_of "$target")
  mnt=$(mount_point_of "$target")
  # What a workload makes is removed before the next; the read fixtures stay.
  rm -rf --one-file-system "$source/scratch" "$source/write.bin"
  case $work in
    unlink) node "$HERE/metadata-work.js" make "$source/scratch" "$FILES" >/dev/null ;;
    create | untar | git-clone | delay-create | sqlite-* | venv | npm-install | echo-append)
      mkdir -p "$source/scratch" ;;
  esac
  DELAYS=(VANTU_DELAY_REAL_HELPER="$HELPER")
  case $target in
    vantufs-slowread) DELAYS+=(VANTU_DELAY_SLOW_PATH=/slow.bin VANTU_DELAY_SLOW_MS=2000
      VANTU_DELAY_HELD_FILE="$WORK/read-held") ;;
    vantufs-delay) DELAYS+=(VANTU_DELAY_MS=1) ;;
  esac
  mount_target "$target"
  case $work in
    *-cold) drop_caches ;;
  esac
  local status=0
  figure=$(measure "$work" "$mnt" "$OUT/fio-$work-$target.json") || status=$?
  unmount_target
  ((status == 0)) && echo "$figure"
}

# measure WORKLOAD MOUNT FIO_OUTPUT: runs the workload on the mounted directory and prints its
# figure; fails when the work fails.
measure() {
  local work=$1 mnt=$2 fio_out=$3 start block
  case $work in
    seqwrite-1m | seqwrite-128k)
      fio_run "$fio_out" bw --name="$work" --filename="$mnt/write.bin" --rw=write \
        --bs="${work#seqwrite-}" --size="$FILE_SIZE" --end_fsync=1 ;;
    seqread-1m-cold | seqread-128k-cold)
      block=${work#seqread-}
      fio_run "$fio_out" bw --name="$work" --filename="$mnt/read.bin" --rw=read \
        --bs="${block%-cold}" --size="$FILE_SIZE" ;;
    randread-4k-cold)
      fio_run "$fio_out" iops --name="$work" --filename="$mnt/read.bin" --rw=randread \
        --bs=4k --size="$FILE_SIZE" --runtime="$RANDREAD_SECONDS" --time_based ;;
    create) node "$HERE/metadata-work.js" create "$mnt/scratch" "$FILES" ;;
    stat-cold) node "$HERE/metadata-work.js" stat "$mnt/files" "$FILES" ;;
    readdir-cold) node "$HERE/metadata-work.js" readdir "$mnt/files" "$FILES" ;;
    unlink) node "$HERE/metadata-work.js" unlink "$mnt/scratch" "$FILES" ;;
    untar)
      start=$(now)
      tar -xf "$FIXTURES/tree.tar" -C "$mnt/scratch" >&2 && since "$start" 1 ;;
    git-clone)
      start=$(now)
      git clone -q --no-hardlinks "$FIXTURES/origin.git" "$mnt/scratch/clone" >&2 &&
        since "$start" 1 ;;
    sqlite-* | venv | npm-install | echo-append)
      "$HERE/everyday-work.sh" "$work" "$mnt/scratch" "$FIXTURES/everyday" ;;
    *) measure_concurrent "$@" ;;
  esac
}

# measure_concurrent WORKLOAD MOUNT FIO_OUTPUT: the parallel and latency workloads, as measure
# (run's $target tells passthrough_ll apart).
# parmeta-P prints "create=OPS stat=OPS unlink=OPS", three figures.
measure_concurrent() {
  local work=$1 mnt=$2 fio_out=$3
  case $work in
    stat-during-read)
      node "$HERE/latency-stat.js" "$mnt/slow.bin" "$WORK/read-held" "$mnt/files" 5 ;;
    parmeta-1 | parmeta-8)
      local files=$FILES
      [[ $target == passthrough_ll ]] && files=$PASSTHROUGH_PARALLEL_FILES
      node "$HERE/parallel-metadata.js" "$mnt/scratch" "${work#parmeta-}" "$files" ;;
    randread-4k-cold-1j | randread-4k-cold-4j)
      # Each job reads half the blocks of its own quarter of the file, each block once, so that
      # no job reads what another brought into the cache, and 1 job does what each of 4 does.
      local quarter=$(($(numfmt --from=iec "$FILE_SIZE") / 4))
      fio_run "$fio_out" iops --name="$work" --filename="$mnt/read.bin" --rw=randread \
        --bs=4k --size="$quarter" --offset_increment="$quarter" --number_ios=$((quarter / 8192)) \
        --numjobs="${work#randread-4k-cold-}" ;;
    liststat-cold) node "$HERE/metadata-work.js" liststat "$mnt/files" "$FILES" ;;
    delay-create) node "$HERE/metadata-work.js" create "$mnt/scratch" 1000 ;;
    delay-stat-cold) node "$HERE/metadata-work.js" stat "$mnt/files" 1000 ;;
    delay-seqread-cold)
      fio_run "$fio_out" bw --name="$work" --filename="$mnt/read.bin" --rw=read --bs=1m \
        --size=64m ;;
    delay-par4read-cold)
      fio_run "$fio_out" bw --name="$work" --filename="$mnt/read.bin" --rw=read --bs=1m \
        --size=16m --offset_increment=16m --numjobs=4 ;;
    *) echo "compare: unknown workload $work" >&2; return 2 ;;
  esac
}

SINGLE=(seqwrite-1m seqwrite-128k seqread-1m-cold seqread-128k-cold randread-4k-cold create
  stat-cold readdir-cold unlink untar git-clone)
CONCURRENT=(stat-during-read parmeta-1 parmeta-8 randread-4k-cold-1j randread-4k-cold-4j
  liststat-cold delay-create delay-stat-cold delay-seqread-cold delay-par4read-cold)
EVERYDAY=(sqlite-delete sqlite-wal venv npm-install echo-append)
WORKLOADS=("${SINGLE[@]}" "${CONCURRENT[@]}" "${EVERYDAY[@]}")
if [[ -n $ONLY ]]; then
  IFS=, read -r -a asked <<<"$ONLY"
  WORKLOADS=()
  for work in "${asked[@]}"; do
    case $work in
      single) WORKLOADS+=("${SINGLE[@]}") ;;
      concurrent) WORKLOADS+=("${CONCURRENT[@]}") ;;
      everyday) WORKLOADS+=("${EVERYDAY[@]}") ;;
      *) WORKLOADS+=("$work") ;;
    esac
  done
fi

# The everyday workloads' fixtures: the sqlite scripts and the npm cache (the one step that
# reaches the npm registry, before anything is measured).
for work in "${WORKLOADS[@]}"; do
  if [[ " ${EVERYDAY[*]} " == *" $work "* ]]; then
    "$HERE/everyday-work.sh" make "$FIXTURES/everyday" || die "cannot make the everyday fixtures"
    break
  fi
done

START=$(date +%s)
for ((round = 1; round <= ROUNDS; round++)); do
  for work in "${WORKLOADS[@]}"; do
    read -r -a targets <<<"$(targets_of "$work")"
    # Each round starts the targets at a different place, so no target always runs first. With
    # --before, the rounds of a workload that both vantufs targets run go in pairs that start at
    # the same place, the two trading places in the second: in one fixed order the one that
    # always ran second was up to 1.5 times as fast on cold sequential reads, with the same
    # binary and helper in both places. An even number of rounds gives each both places equally.
    paired=0
    [[ " ${targets[*]} " == *" vantufs "* && " ${targets[*]} " == *" vantufs_before "* ]] && paired=1
    shift_by=$((round - 1))
    ((paired)) && shift_by=$(((round - 1) / 2))
    ordered=()
    for ((i = 0; i < ${#targets[@]}; i++)); do
      target=${targets[$(((i + shift_by) % ${#targets[@]}))]}
      if ((paired && round % 2 == 0)); then
        case $target in
          vantufs) target=vantufs_before ;;
          vantufs_before) target=vantufs ;;
        esac
      fi
      ordered+=("$target")
    done
    for target in "${ordered[@]}"; do
      if figure=$(run "$work" "$target") && [[ -n $figure ]]; then
        log "round $round: $work on $target: $figure"
      else
        figure=failed
        log "round $round: $work on $target failed"
      fi
      if [[ $figure == *=* ]]; then
        # Several figures of one run (NAME=VALUE ...) are the rows of WORKLOAD-NAME.
        for pair in $figure; do
          printf '%s\t%s\t%s\t%s\n' "$round" "$work-${pair%%=*}" "$target" "${pair#*=}" \
            >>"$RESULTS"
        done
      else
        printf '%s\t%s\t%s\t%s\n' "$round" "$work" "$target" "$figure" >>"$RESULTS"
      fi
    done
  done
done
printf 'took\t%s s, load after: %s\n' "$(($(date +%s) - START))" "$(uptime | sed 's/.*load/load/')" \
  >>"$RESULTS"

# --- table and chart --------------------------------------------------------------------------

node "$HERE/summarize.js" "$OUT"
# A run of the parallel and latency workloads alone has no bars for this chart.
grep -q '^"' "$OUT/ratios.dat" || log "no single-threaded workload: no compare.png"
grep -q '^"' "$OUT/ratios.dat" && { gnuplot <<GNUPLOT || log "gnuplot failed: no chart"; }
set terminal pngcairo size 1200,600 font "sans,10"
set output "$OUT/compare.png"
set title "Slowdown against passthrough_ll (time ratio; throughput inverted), lower is better" noenhanced
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.03125:64]
set ytics ("1/32" 0.03125, "1/8" 0.125, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8, "16" 16, "32" 32, "64" 64)
set grid ytics
set xtics rotate by -30 nomirror
set key top left
set arrow from graph 0, first 2 to graph 1, first 2 nohead dashtype 2 lc rgb "#aa0000"
set arrow from graph 0, first 1 to graph 1, first 1 nohead lc rgb "#333333"
plot "$OUT/ratios.dat" using 2:xtic(1) title "native" lc rgb "#8da0cb", \
     "" using 3 title "sshfs" lc rgb "#fc8d62", \
     "" using 4 title "rclone" lc rgb "#e78ac3", \
     "" using 5 title "vantufs" lc rgb "#66c2a5"
GNUPLOT
if [[ -f $OUT/scaling.dat ]]; then
  titles=("this run")
  # With --before on the parallel workloads, summarize.js wrote both runs: a bar for each.
  grep -qP '\tvantufs_before\t' <(grep -P '\tparmeta-|\trandread-4k-cold-' "$RESULTS") &&
    titles=(before after)
  "$HERE/concurrent-chart.sh" "$OUT" "$OUT/compare-concurrent.png" "${titles[@]}" ||
    log "gnuplot failed: no chart of the parallel and latency workloads"
fi
echo
echo "results: $OUT (results.tsv, table.md, targets.txt, compare.png, compare-concurrent.png)"
grep -E '^(machine|took)' "$RESULTS" | tr '\t' ' '
