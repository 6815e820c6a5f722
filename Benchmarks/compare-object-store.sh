#!/usr/bin/env bash
# Object-store comparison benchmark, run by hand (never by the tests): the same workloads on a
# bucket of a one-node Ceph (scripts/object-store.sh, started here and stopped at the end)
# through s3fs, `rclone mount --vfs-cache-mode writes` and vantufs with the object-store helper,
# each on a bucket of its own, interleaved in rounds. Prints a table of medians with vantufs
# against the faster of s3fs and rclone, and draws a chart of every target's time against that
# faster one (compare-object-store.png).
#
# usage: Benchmarks/compare-object-store.sh [--rounds N] [--quick] [--out DIR] [--vantufs PATH]
#                                           [--helper PATH] [--only LIST]
#   --rounds N      interleaved rounds (default 3); the table shows the medians
#   --quick         for development: 1 round, 2,000 objects, a part of /usr/include, 64 MiB
#   --out DIR       where results go (default /tmp/vantufs-compare-object-store-<time>)
#   --vantufs PATH  the vantufs binary (default build/vantufs, built when missing)
#   --helper PATH   the helper vantufs runs (default helpers/object-store-helper.js; without
#                   one, only s3fs and rclone are measured)
#   --only LIST     comma list of workloads to run (ls-lR, untar, seqwrite, seqread-cold, create)
#
# Workloads, each on a fresh mount: ls-lR, a cold `ls -lR` of 10,000 objects (10 directories of
# 1,000, put straight into the bucket, so that no target's own directory markers help it); untar
# of /usr/include (links dereferenced, ~9k entries); seqwrite, 1 GiB written with dd in 1 MiB
# blocks; seqread-cold, the same size read cold; create, 1,000 files of 4 KiB written one after
# the other. A write counts until what it wrote is in the bucket, whole (counted and summed by a
# listing): rclone uploads after the file's close, in the background, so its figure of when the
# program returned is kept beside (rows *-returned). Needs root (drop_caches, FUSE mounts).
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
HERE=$REPO/Benchmarks/compare
ROUNDS=3
QUICK=0
OUT=/tmp/vantufs-compare-object-store-$(date -u +%Y%m%d-%H%M%S)
VANTUFS=$REPO/build/vantufs
HELPER=$REPO/helpers/object-store-helper.js
ONLY=
while (($# > 0)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --quick) QUICK=1; shift ;;
    --out) OUT=$2; shift 2 ;;
    --vantufs) VANTUFS=$2; shift 2 ;;
    --helper) HELPER=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    -h | --help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare-object-store: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] ||
  { echo "compare-object-store: --rounds takes a positive count" >&2; exit 2; }

if ((QUICK)); then
  [[ $ROUNDS == 3 ]] && ROUNDS=1
  DIRECTORIES=2 FILE_SIZE=64M TREE=(usr/include/linux)
else
  DIRECTORIES=10 FILE_SIZE=1G TREE=(usr/include)
fi
OBJECTS_PER_DIRECTORY=1000
SMALL_FILES=1000
SMALL_SIZE=4096
# How long what a workload wrote may take to reach the store after the program returned.
STORED_WITHIN=600

log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
die() { echo "compare-object-store: $*" >&2; exit 1; }

# --- what it needs ----------------------------------------------------------------------------

((EUID == 0)) || die "needs root (drop_caches, FUSE mounts of the comparison file systems)"
[[ -c /dev/fuse ]] || die "needs /dev/fuse"
missing=()
command -v s3fs >/dev/null || missing+=(s3fs)
command -v rclone >/dev/null || missing+=(rclone)
command -v gnuplot >/dev/null || missing+=(gnuplot-nox)
command -v fusermount3 >/dev/null || missing+=(fuse3)
if ((${#missing[@]} > 0)); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}")
  "${apt[@]}" >/dev/null || { apt-get update -q >/dev/null && "${apt[@]}" >/dev/null; }
fi
command -v node >/dev/null || die "needs node"
(cd "$HERE" && node -e 'require.resolve("@aws-sdk/client-s3")' 2>/dev/null) ||
  die "the S3 client for node is not installed: run scripts/install-dependencies.sh"
TARGETS=(s3fs rclone)
if [[ -f $HELPER ]]; then
  HELPER=$(realpath "$HELPER")
  TARGETS+=(vantufs)
  if [[ ! -x $VANTUFS ]]; then
    [[ $VANTUFS == "$REPO/build/vantufs" ]] || die "no vantufs binary at $VANTUFS"
    log "building vantufs"
    "$REPO/scripts/build.sh" >/dev/null
  fi
  VANTUFS=$(realpath "$VANTUFS")
else
  log "no helper at $HELPER: measuring s3fs and rclone only"
fi

mkdir -p "$OUT"
OUT=$(realpath "$OUT")
WORK=$(mktemp -d /tmp/vantufs-compare-object-store.XXXXXX)
FIXTURES=$WORK/fixtures
STORE=$WORK/store
SECRETS=$WORK/secrets # the keys, each in a file of mode 0600 for the target that reads it
VANTU_HOME=$SECRETS/vantufs-home
mkdir -p "$FIXTURES" "$WORK/mnt"
mkdir -m 700 "$SECRETS" "$VANTU_HOME"

MOUNT_PID=
MOUNTED=
cleanup() {
  trap - EXIT INT TERM
  unmount_target || true
  "$REPO/scripts/object-store.sh" stop "$STORE" || true
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'echo "compare-object-store: interrupted" >&2; exit 130' INT TERM

# bucket_work ARGUMENTS...: compare/bucket-work.js with the store's keys in its environment alone.
bucket_work() {
  (
    set -a
    # shellcheck disable=SC1091
    source "$STORE/endpoint.env"
    set +a
    node "$HERE/bucket-work.js" "$@"
  )
}
bucket_of() { echo "compare-$1"; }

# --- the store, the keys and the fixtures -----------------------------------------------------

log "starting the object store in $STORE (results in $OUT)"
"$REPO/scripts/object-store.sh" start "$STORE" >/dev/null
# The keys reach each file system in a file only the user can read, never on a command line.
(
  umask 077
  # shellcheck disable=SC1091
  source "$STORE/endpoint.env"
  printf '%s:%s\n' "$VANTU_S3_ACCESS_KEY" "$VANTU_S3_SECRET_KEY" >"$SECRETS/s3fs.passwd"
  cat >"$SECRETS/rclone.conf" <<EOF
[store]
type = s3
provider = Ceph
access_key_id = $VANTU_S3_ACCESS_KEY
secret_access_key = $VANTU_S3_SECRET_KEY
endpoint = $VANTU_S3_ENDPOINT
region = $VANTU_S3_REGION
force_path_style = true
EOF
  export VANTU_S3_ENDPOINT VANTU_S3_REGION VANTU_S3_ACCESS_KEY VANTU_S3_SECRET_KEY
  node -e '
    const e = process.env;
    const settings = {
      endpoint: e.VANTU_S3_ENDPOINT, region: e.VANTU_S3_REGION, forcePathStyle: true,
      accessKeyId: e.VANTU_S3_ACCESS_KEY, secretAccessKey: e.VANTU_S3_SECRET_KEY,
    };
    require("fs").writeFileSync(process.argv[1], JSON.stringify(settings) + "\n", { mode: 0o600 });
  ' "$VANTU_HOME/settings.json"
)
ENDPOINT=$(sed -n 's/^VANTU_S3_ENDPOINT=//p' "$STORE/endpoint.env")
REGION=$(sed -n 's/^VANTU_S3_REGION=//p' "$STORE/endpoint.env")

log "making fixtures"
tar -ch --hard-dereference -f "$FIXTURES/tree.tar" -C / "${TREE[@]}" 2>/dev/null || true
# What the untar must leave in the bucket: its files (links are dereferenced) and their bytes.
read -r TREE_FILES TREE_BYTES ENTRIES < <(tar -tvf "$FIXTURES/tree.tar" |
  awk '{ entries++ } /^-/ { files++; bytes += $3 } END { print files, bytes, entries }')
((TREE_FILES > 0)) || die "cannot make the archive of ${TREE[*]}"
FILE_BYTES=$(numfmt --from=iec "$FILE_SIZE")
head -c "$FILE_BYTES" /dev/urandom >"$FIXTURES/big.bin"
for target in "${TARGETS[@]}"; do
  bucket=$(bucket_of "$target")
  "$REPO/scripts/object-store.sh" make-bucket "$STORE" "$bucket"
  bucket_work put-tree "$bucket" tree/ "$DIRECTORIES" "$OBJECTS_PER_DIRECTORY"
  bucket_work put-file "$bucket" read.bin "$FIXTURES/big.bin"
done
OBJECTS=$((DIRECTORIES * OBJECTS_PER_DIRECTORY))

RESULTS=$OUT/results.tsv
{
  printf 'objects\t%s\nentries\t%s\nfile size\t%s\nsmall files\t%s\n' "$OBJECTS" "$ENTRIES" \
    "$FILE_SIZE" "$SMALL_FILES"
  printf 'versions\ts3fs %s; rclone %s; ceph %s\n' "$(s3fs --version | sed -n '1s/.*V\([0-9.]*\).*/\1/p')" \
    "$(rclone version | sed -n '1s/^rclone //p')" "$(ceph-osd --version | awk '{ print $3 }')"
  printf 'machine\t%s cores, %s, load: %s\n' "$(nproc)" "$(uname -r)" "$(uptime | sed 's/.*load/load/')"
} >"$RESULTS"

# --- mounting ---------------------------------------------------------------------------------

# write_config and wait_for_mount, as the mount tests mount too.
MOUNT_DRIVE_ID=compare-object-store RESOURCE=$WORK/resource
source "$REPO/scripts/mount-lib.sh"
fail() { die "$* (logs in $OUT)"; }
mkdir -p "$RESOURCE"
[[ " ${TARGETS[*]} " == *" vantufs "* ]] &&
  WORK=$VANTU_HOME DATA=$(bucket_of vantufs) write_config "$HELPER"

mount_point_of() { echo "$WORK/mnt/$1"; }

# mount_target TARGET: mounts TARGET's bucket at its mount point, each with nothing cached from
# an earlier run (rclone's file cache, the helper's spool and cache).
mount_target() {
  local target=$1 mnt bucket
  mnt=$(mount_point_of "$target")
  bucket=$(bucket_of "$target")
  mkdir -p "$mnt"
  case $target in
    s3fs)
      s3fs "$bucket" "$mnt" -f -o passwd_file="$SECRETS/s3fs.passwd" -o url="$ENDPOINT" \
        -o use_path_request_style -o endpoint="$REGION" >>"$OUT/$target.log" 2>&1 &
      MOUNT_PID=$! ;;
    rclone)
      rm -rf "$WORK/rclone-cache"
      # rclone's S3 client fails on a CA bundle named in AWS_CA_BUNDLE that it cannot apply to
      # plain HTTP; the store needs none.
      env -u AWS_CA_BUNDLE rclone mount "store:$bucket" "$mnt" --config "$SECRETS/rclone.conf" \
        --vfs-cache-mode writes --cache-dir "$WORK/rclone-cache" >>"$OUT/$target.log" 2>&1 &
      MOUNT_PID=$! ;;
    vantufs)
      find "$VANTU_HOME" -mindepth 1 -maxdepth 1 ! -name settings.json -exec rm -rf {} +
      "$VANTUFS" "$RESOURCE" "$mnt" -f >>"$OUT/$target.log" 2>&1 &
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
  for ((tries = 0; tries < 600; tries++)); do
    kill -0 "$MOUNT_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$MOUNT_PID" 2>/dev/null && kill -KILL "$MOUNT_PID" 2>/dev/null
  wait "$MOUNT_PID" 2>/dev/null || true
  MOUNTED= MOUNT_PID=
}

drop_caches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# --- workloads --------------------------------------------------------------------------------

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
mebibytes_per_second() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / s }'; }

# run WORKLOAD TARGET: one measurement on a fresh mount; prints its figures (NAME=VALUE ...).
run() {
  local work=$1 target=$2 mnt bucket status=0 figures
  mnt=$(mount_point_of "$target")
  bucket=$(bucket_of "$target")
  mount_target "$target"
  figures=$(measure "$work" "$mnt" "$bucket") || status=$?
  unmount_target
  # What the workload wrote goes, so that the store's memory holds the fixtures alone.
  case $work in
    untar) bucket_work delete "$bucket" untar/ ;;
    seqwrite) bucket_work delete "$bucket" write.bin ;;
    create) bucket_work delete "$bucket" small/ ;;
  esac
  ((status == 0)) && echo "$figures"
}

# measure WORKLOAD MOUNT BUCKET: runs the workload and prints its figures; fails when the work
# fails or what it wrote does not reach the bucket whole.
measure() {
  local work=$1 mnt=$2 bucket=$3 start returned stored listed
  case $work in
    ls-lR)
      drop_caches
      start=$(now)
      listed=$(ls -lR "$mnt/tree" | grep -c '^-')
      stored=$(since "$start")
      ((listed == OBJECTS)) || { echo "ls -lR listed $listed files, not $OBJECTS" >&2; return 1; }
      echo "time=$stored" ;;
    untar)
      mkdir "$mnt/untar"
      start=$(now)
      tar -xf "$FIXTURES/tree.tar" -C "$mnt/untar" >&2
      returned=$(since "$start")
      bucket_work stored "$bucket" untar/ "$TREE_FILES" "$TREE_BYTES" "$STORED_WITHIN"
      echo "stored=$(since "$start") returned=$returned" ;;
    seqwrite)
      start=$(now)
      dd if="$FIXTURES/big.bin" of="$mnt/write.bin" bs=1M status=none
      returned=$(since "$start")
      bucket_work stored "$bucket" write.bin 1 "$FILE_BYTES" "$STORED_WITHIN"
      stored=$(since "$start")
      echo "stored=$(mebibytes_per_second "$FILE_BYTES" "$stored")" \
        "returned=$(mebibytes_per_second "$FILE_BYTES" "$returned")" ;;
    seqread-cold)
      drop_caches
      start=$(now)
      listed=$(dd if="$mnt/read.bin" bs=1M status=none | wc -c)
      stored=$(since "$start")
      ((listed == FILE_BYTES)) || { echo "read $listed bytes, not $FILE_BYTES" >&2; return 1; }
      echo "time=$(mebibytes_per_second "$FILE_BYTES" "$stored")" ;;
    create)
      mkdir "$mnt/small"
      start=$(now)
      node -e '
        const fs = require("node:fs");
        const [directory, count, size] = process.argv.slice(1);
        const data = Buffer.alloc(Number(size), "x");
        for (let i = 0; i < Number(count); i++) fs.writeFileSync(`${directory}/small-${i}`, data);
      ' "$mnt/small" "$SMALL_FILES" "$SMALL_SIZE"
      returned=$(since "$start")
      bucket_work stored "$bucket" small/ "$SMALL_FILES" $((SMALL_FILES * SMALL_SIZE)) \
        "$STORED_WITHIN"
      echo "stored=$(since "$start") returned=$returned" ;;
    *) echo "compare-object-store: unknown workload $work" >&2; return 2 ;;
  esac
}

WORKLOADS=(ls-lR untar seqwrite seqread-cold create)
[[ -n $ONLY ]] && IFS=, read -r -a WORKLOADS <<<"$ONLY"

START=$(date +%s)
for ((round = 1; round <= ROUNDS; round++)); do
  for work in "${WORKLOADS[@]}"; do
    # Each round starts the targets at a different place, so no target always runs first.
    for ((i = 0; i < ${#TARGETS[@]}; i++)); do
      target=${TARGETS[$(((i + round - 1) % ${#TARGETS[@]}))]}
      if figures=$(run "$work" "$target") && [[ -n $figures ]]; then
        log "round $round: $work on $target: $figures"
      else
        figures=time=failed
        log "round $round: $work on $target failed"
      fi
      for pair in $figures; do
        name=$work
        [[ ${pair%%=*} == returned ]] && name=$work-returned
        printf '%s\t%s\t%s\t%s\n' "$round" "$name" "$target" "${pair#*=}" >>"$RESULTS"
      done
    done
  done
done
printf 'took\t%s s, load after: %s\n' "$(($(date +%s) - START))" "$(uptime | sed 's/.*load/load/')" \
  >>"$RESULTS"

# --- table and chart --------------------------------------------------------------------------

node "$HERE/object-store-summary.js" "$OUT"
if grep -q '^"' "$OUT/object-store.dat"; then
  plots="using 2:xtic(1) title 's3fs' lc rgb '#fc8d62', '' using 3 title 'rclone' lc rgb '#8da0cb'"
  [[ " ${TARGETS[*]} " == *" vantufs "* ]] && plots+=", '' using 4 title 'vantufs' lc rgb '#66c2a5'"
  gnuplot <<GNUPLOT || log "gnuplot failed: no chart"
set terminal pngcairo size 1100,560 font "sans,10" noenhanced
set output "$OUT/compare-object-store.png"
set title "Time against the faster of s3fs and rclone (throughput inverted), lower is better"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y 2
set yrange [0.0625:64]
set ytics ("1/16" 0.0625, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "16" 16, "64" 64)
set grid ytics
set xtics nomirror
set key top left
set arrow from graph 0, first 1 to graph 1, first 1 nohead lc rgb "#333333"
plot "$OUT/object-store.dat" $plots
GNUPLOT
fi
echo
cat "$OUT/table.md"
echo
echo "results: $OUT (results.tsv, table.md, compare-object-store.png)"
grep -E '^(machine|took)' "$RESULTS" | tr '\t' ' '
