#!/usr/bin/env bash
# Mount benchmark, run by hand (never part of the tests): mounts a temporary resource served by
# the reference helper and times everyday work on it beside the same work on the plain backing
# file system: fio sequential and random I/O, cp, ls -la, find, tar and git. A second mount goes
# through a counting proxy (mount-bench/size-counting-helper.js) to show the sizes of the read and
# write requests the volume sent. Prints one table at the end. Every mount is unmounted in a trap.
#
# usage: Benchmarks/mount-bench.sh [--vantufs PATH] [--helper PATH] [--keep]
#   --vantufs PATH  the vantufs binary (default: build/vantufs)
#   --helper PATH   the helper to serve the directory (default: helpers/directory-helper.js)
#   --keep          leave the work directory (logs, fio output, counts) in place
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
HERE=$REPO/Benchmarks/mount-bench
VANTUFS=$REPO/build/vantufs
HELPER=$REPO/helpers/directory-helper.js
KEEP=0
while (($# > 0)); do
  case $1 in
    --vantufs) VANTUFS=$2; shift 2 ;;
    --helper) HELPER=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "mount-bench: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ -x $VANTUFS ]] || { echo "mount-bench: no vantufs binary at $VANTUFS (build it first)" >&2; exit 2; }
[[ -f $HELPER ]] || { echo "mount-bench: no helper at $HELPER" >&2; exit 2; }
VANTUFS=$(realpath "$VANTUFS")
HELPER=$(realpath "$HELPER")
if [[ ! -c /dev/fuse ]] || ! command -v fusermount3 >/dev/null; then
  echo "mount-bench: needs /dev/fuse and fusermount3" >&2
  exit 2
fi
for tool in node git tar; do
  command -v "$tool" >/dev/null || { echo "mount-bench: needs $tool" >&2; exit 2; }
done

if ! command -v fio >/dev/null; then
  echo "mount-bench: installing fio" >&2
  sudo=()
  ((EUID == 0)) || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get install -y -q fio >/dev/null ||
    { "${sudo[@]}" apt-get update -q >/dev/null && "${sudo[@]}" apt-get install -y -q fio >/dev/null; }
fi

SCRIPT_START=$(date +%s)
DEADLINE=$((SCRIPT_START + 170))  # steps still to run past this are skipped
STEP_TIMEOUT=60                   # the most any one step may take

WORK=$(mktemp -d /tmp/vantufs-bench.XXXXXX)
RESOURCE=$WORK/resource  # holds mount-config.json
DATA=$WORK/data          # the directory the helper serves
MNT=$WORK/mnt
PLAIN=$WORK/plain        # the same work on the plain file system
FIXTURES=$WORK/fixtures  # inputs made once: random file, archive, repository
LOG=$WORK/vantufs.log
SIZES=$WORK/request-sizes.json
mkdir -p "$RESOURCE" "$DATA" "$MNT" "$PLAIN" "$FIXTURES"
cd "$WORK"  # nothing the tools leave behind lands elsewhere
VANTUFS_PID=
NOTES=()

log() { printf '[%5.1fs] %s\n' "$(awk -v s="$SCRIPT_START" -v n="$(date +%s.%N)" 'BEGIN { print n - s }')" "$*" >&2; }

# --- mount and unmount ----------------------------------------------------------------------

# write_config, wait_for_mount and mount_volume, as the mount tests mount too.
MOUNT_DRIVE_ID=bench
source "$REPO/scripts/mount-lib.sh"
fail() { die "$@"; }

# Unmounts (lazily if something still holds the mount) and waits at most 10 s for vantufs to
# end, killing it if it hangs.
unmount_volume() {
  local tries
  if mountpoint -q "$MNT"; then
    for ((tries = 0; tries < 20; tries++)); do
      fusermount3 -u "$MNT" 2>/dev/null && break
      sleep 0.1
    done
    mountpoint -q "$MNT" && { log "unmount busy: unmounting lazily"; umount -l "$MNT" || true; }
  fi
  if [[ -n $VANTUFS_PID ]]; then
    for ((tries = 0; tries < 200; tries++)); do
      kill -0 "$VANTUFS_PID" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$VANTUFS_PID" 2>/dev/null; then
      log "vantufs did not end after the unmount: killing it"
      NOTES+=("vantufs did not end within 10 s of its unmount and was killed")
      kill -KILL "$VANTUFS_PID" 2>/dev/null || true
    fi
    wait "$VANTUFS_PID" 2>/dev/null || NOTES+=("vantufs exited with status $? after an unmount")
    VANTUFS_PID=
  fi
}

cleanup() {
  trap - EXIT INT TERM
  unmount_volume || true
  if mountpoint -q "$MNT"; then umount -l "$MNT" || true; fi
  if ((KEEP)); then
    echo "mount-bench: work directory kept: $WORK" >&2
  elif ! mountpoint -q "$MNT"; then
    rm -rf --one-file-system "$WORK"
  fi
}
trap cleanup EXIT
trap 'echo "mount-bench: interrupted" >&2; exit 130' INT TERM

die() {
  echo "mount-bench: $*" >&2
  [[ -s $LOG ]] && { echo "--- last lines of vantufs's log:" >&2; tail -n 20 "$LOG" >&2; }
  exit 1
}

# --- measuring ------------------------------------------------------------------------------

declare -A RESULT  # "name/where" -> figure, or FAILED / TIMEOUT / SKIPPED

now() { date +%s.%N; }
past_deadline() { (($(date +%s) > DEADLINE)); }

# timed NAME WHERE COMMAND...: runs the command under the step timeout and records its seconds.
timed() {
  local name=$1 where=$2 start status=0
  shift 2
  if past_deadline; then RESULT[$name/$where]=SKIPPED; return 0; fi
  start=$(now)
  timeout --foreground -k 5 "$STEP_TIMEOUT" "$@" >"$WORK/step.out" 2>"$WORK/step.err" || status=$?
  if ((status == 0)); then
    RESULT[$name/$where]=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  else
    RESULT[$name/$where]=$([[ $status == 124 || $status == 137 ]] && echo TIMEOUT || echo FAILED)
    NOTES+=("$name on $where: ${RESULT[$name/$where]} (status $status): $(head -c 300 "$WORK/step.err" | tr '\n' ' ')")
  fi
}

# rate NAME WHERE BYTES: turns the seconds recorded under NAME into MB/s.
rate() {
  local seconds=${RESULT[$1/$2]}
  [[ $seconds =~ ^[0-9.]+$ ]] || return 0
  RESULT[$1/$2]=$(awk -v b="$3" -v s="$seconds" 'BEGIN { printf "%.0f", b / 1e6 / s }')
}

# fio_run NAME WHERE FIGURE FIO-ARGUMENTS...: FIGURE is bw (read or write MB/s) or iops.
fio_run() {
  local name=$1 where=$2 figure=$3 out=$WORK/fio-$1-$2.json
  shift 3
  timed "$name" "$where" fio --output-format=json --output="$out" --direct=0 --invalidate=0 \
    --fallocate=none --ioengine=psync --group_reporting "$@"
  [[ ${RESULT[$name/$where]} =~ ^[0-9.]+$ ]] || return 0
  RESULT[$name/$where]=$(node -e '
    const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).jobs[0];
    const side = j.write.io_bytes > 0 ? j.write : j.read;
    const f = process.argv[2] === "iops" ? side.iops : side.bw_bytes / 1e6;
    if (j.error) throw new Error(`fio error ${j.error}`);
    process.stdout.write(f.toFixed(0));' "$out" "$figure") || RESULT[$name/$where]=FAILED
}

# Marks the start of a phase for the counting proxy (a lookup of a name that is never there).
phase() { [[ $PASS == sizes ]] && stat "$MNT/.bench-phase-$1" >/dev/null 2>&1 || true; }

# check COMMAND...: verifies a result, outside the phase of the step it follows.
check() {
  phase check
  "$@" >/dev/null 2>&1 || NOTES+=("check failed ($PASS pass): $*")
}

# --- fixtures -------------------------------------------------------------------------------

MiB=$((1024 * 1024))
log "making fixtures in $WORK"
head -c $((50 * MiB)) /dev/urandom >"$FIXTURES/random.bin"
# Directories of 1,000 and 10,000 small files, and a 3,000-file tree (30 directories of 100 files
# of 0-16 KiB) for the archive and the repository; made in both the plain and the served tree.
node -e '
  const fs = require("fs"), path = require("path");
  const [root, tree] = process.argv.slice(1);
  let seed = 12345;
  const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  for (const n of [1000, 10000]) {
    const d = path.join(root, `list${n}`);
    fs.mkdirSync(d);
    for (let i = 0; i < n; ++i) fs.writeFileSync(path.join(d, `entry-${i}.txt`), `entry ${i}\n`);
  }
  const block = Buffer.alloc(16384);
  for (let i = 0; i < block.length; ++i) block[i] = 32 + Math.floor(random() * 90);
  for (let d = 0; d < 30; ++d) {
    const dir = path.join(tree, `dir${d}`);
    fs.mkdirSync(dir, { recursive: true });
    for (let f = 0; f < 100; ++f) {
      fs.writeFileSync(path.join(dir, `file${f}.txt`), block.subarray(0, Math.floor(random() * 16384)));
    }
  }' "$PLAIN" "$FIXTURES/tree"
cp -a "$PLAIN/list1000" "$PLAIN/list10000" "$DATA/"
tar -cf "$FIXTURES/tree.tar" -C "$FIXTURES" tree
# A small repository: the tree above in two commits.
GIT=(git -c user.name=bench -c user.email=bench@localhost -c init.defaultBranch=main)
"${GIT[@]}" init -q "$FIXTURES/origin"
cp -a "$FIXTURES/tree/dir"{0..14} "$FIXTURES/origin/"
"${GIT[@]}" -C "$FIXTURES/origin" add -A && "${GIT[@]}" -C "$FIXTURES/origin" commit -q -m one
cp -a "$FIXTURES/tree/dir"{15..29} "$FIXTURES/origin/"
"${GIT[@]}" -C "$FIXTURES/origin" add -A && "${GIT[@]}" -C "$FIXTURES/origin" commit -q -m two
# Four 256 MiB files for the four readers, laid out by fio, the same in both trees.
fio --name=read4 --directory="$PLAIN" --filename_format='read4.$jobnum' --rw=read --bs=1M \
  --size=256M --numjobs=4 --create_only=1 --fallocate=none >/dev/null
cp "$PLAIN"/read4.* "$DATA/"

# --- the work, on a directory ---------------------------------------------------------------

# workload WHERE DIR: the whole benchmark on DIR (the mount or the plain directory).
workload() {
  local where=$1 d=$2
  mkdir -p "$d/untar"
  log "$where: stat"
  phase stat
  timed stat "$where" node -e '
    const fs = require("fs"), d = process.argv[1], n = 2000, start = process.hrtime.bigint();
    for (let i = 0; i < n; ++i) fs.statSync(`${d}/missing-${i}`, { throwIfNoEntry: false });
    process.stdout.write((Number(process.hrtime.bigint() - start) / 1e3 / n).toFixed(1));' "$d"
  [[ ${RESULT[stat/$where]} =~ ^[0-9.]+$ ]] && RESULT[stat/$where]=$(cat "$WORK/step.out")

  log "$where: fio"
  phase seqwrite
  fio_run seqwrite "$where" bw --name=seqwrite --filename="$d/seq.bin" --rw=write --bs=1M --size=256M
  phase seqread
  fio_run seqread "$where" bw --name=seqread --filename="$d/seq.bin" --rw=read --bs=1M --size=256M
  phase read4
  fio_run read4 "$where" bw --name=read4 --directory="$d" --filename_format='read4.$jobnum' \
    --rw=read --bs=1M --size=256M --numjobs=4
  phase randread
  fio_run randread "$where" iops --name=randread --filename="$d/seq.bin" --rw=randread --bs=4k \
    --size=256M --runtime="$RANDREAD_SECONDS" --time_based

  log "$where: cp"
  phase cpin
  timed cpin "$where" cp "$FIXTURES/random.bin" "$d/random.bin"
  rate cpin "$where" $((50 * MiB))
  phase cpout
  timed cpout "$where" cp "$d/random.bin" "$WORK/out-$where.bin"
  rate cpout "$where" $((50 * MiB))
  check cmp "$FIXTURES/random.bin" "$WORK/out-$where.bin"
  rm -f "$WORK/out-$where.bin"

  log "$where: ls, find"
  phase ls1000
  timed ls1000 "$where" ls -la "$d/list1000"
  check test "$(wc -l <"$WORK/step.out")" -eq 1003
  phase ls10000
  timed ls10000 "$where" ls -la "$d/list10000"
  check test "$(wc -l <"$WORK/step.out")" -eq 10003
  phase ls10000again
  timed ls10000again "$where" ls -la "$d/list10000"
  phase find
  timed find "$where" find "$d/list1000" "$d/list10000"
  check test "$(wc -l <"$WORK/step.out")" -eq 11002

  log "$where: tar"
  phase tarx
  timed tarx "$where" tar -xf "$FIXTURES/tree.tar" -C "$d/untar"
  phase tarc
  timed tarc "$where" tar -cf "$WORK/back-$where.tar" -C "$d/untar" tree
  check diff -r "$FIXTURES/tree" "$d/untar/tree"
  check test "$(tar -tf "$WORK/back-$where.tar" | wc -l)" -eq 3031
  rm -f "$WORK/back-$where.tar"

  log "$where: git"
  phase gitclone
  timed gitclone "$where" "${GIT[@]}" clone -q "file://$FIXTURES/origin" "$d/clone-default"
  # Without fsync, so that git status has a clone to work in even where fsync fails.
  phase gitclonenofsync
  timed gitclonenofsync "$where" "${GIT[@]}" -c core.fsync=none clone -q \
    "file://$FIXTURES/origin" "$d/clone"
  phase gitstatus
  timed gitstatus "$where" "${GIT[@]}" -C "$d/clone" status --porcelain
  [[ ! -s $WORK/step.out ]] || NOTES+=("git status on $where ($PASS pass) is not clean: $(head -c 300 "$WORK/step.out" | tr '\n' ' ')")
  phase gitstatusagain
  timed gitstatusagain "$where" "${GIT[@]}" -C "$d/clone" status --porcelain
  phase end
}

# What the work leaves behind, removed from the served tree between the two mounts.
clear_outputs() { rm -rf --one-file-system "$1/seq.bin" "$1/random.bin" "$1/untar" "$1/clone" \
  "$1/clone-default"; }

MAIN_RANDREAD_SECONDS=5
RANDREAD_SECONDS=$MAIN_RANDREAD_SECONDS
PASS=main
# Mounted first, so that a volume that cannot mount fails the run at once.
log "mounting $DATA at $MNT"
write_config "$HELPER"
mount_volume
workload plain "$PLAIN"
workload mount "$MNT"
unmount_volume

# The same work through the counting proxy, for the request sizes; its times are not reported.
log "mounting again through the counting proxy"
clear_outputs "$DATA"
export VANTU_BENCH_REAL_HELPER=$HELPER VANTU_BENCH_SIZES_OUT=$SIZES
write_config "$HERE/size-counting-helper.js"
RANDREAD_SECONDS=2
PASS=sizes
mount_volume
workload proxied "$MNT"
unmount_volume
# The proxy writes its last counts as it ends, which may be just after vantufs has.
for ((tries = 0; tries < 50; tries++)); do
  grep -q '^{"final":true' "$SIZES" 2>/dev/null && break
  sleep 0.1
done
log "done"

# --- the table ------------------------------------------------------------------------------

# row LABEL NAME UNIT: UNIT is MB/s or IOPS (higher is better) or s (lower is better).
row() {
  local label=$1 name=$2 unit=$3 mount=${RESULT[$2/mount]:-} plain=${RESULT[$2/plain]:-} factor=
  if [[ $mount =~ ^[0-9.]+$ && $plain =~ ^[0-9.]+$ ]] && awk -v m="$mount" 'BEGIN { exit !(m > 0) }'; then
    if [[ $unit == s || $unit == us ]]; then
      factor=$(awk -v m="$mount" -v p="$plain" 'BEGIN { printf "%.1fx", (p > 0 ? m / p : 0) }')
    else
      factor=$(awk -v m="$mount" -v p="$plain" 'BEGIN { printf "%.1fx", p / m }')
    fi
  fi
  printf '%-48s %-5s %10s %10s %9s\n' "$label" "$unit" "$mount" "$plain" "$factor"
}

echo
echo "VantuFS mount benchmark: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(uname -r)"
echo "vantufs: $VANTUFS"
echo "plain: the backing file system ($(df -T "$PLAIN" | awk 'NR == 2 { print $2 }')), page cache warm; MB = 10^6 bytes"
echo "slower: how many times slower the mount is than the plain directory"
echo
printf '%-48s %-5s %10s %10s %9s\n' "work" "unit" "mount" "plain" "slower"
printf '%s\n' "$(printf -- "-%.0s" {1..85})"
row "stat of a missing name (per call)" stat us
row "fio seq write, 1 MiB blocks, 256 MiB, 1 job" seqwrite MB/s
row "fio seq read, 1 MiB blocks, 256 MiB, 1 job" seqread MB/s
row "fio seq read, 4 jobs x 256 MiB files" read4 MB/s
row "fio random read 4 KiB, 1 job, $MAIN_RANDREAD_SECONDS s" randread IOPS
row "cp 50 MiB random file into the dir" cpin MB/s
row "cp 50 MiB random file out of the dir" cpout MB/s
row "ls -la, 1,000 entries (first)" ls1000 s
row "ls -la, 10,000 entries (first)" ls10000 s
row "ls -la, 10,000 entries (again)" ls10000again s
row "find over the 11,000 entries" find s
row "tar x, 3,000 files (24 MB) into the dir" tarx s
row "tar c of them back out" tarc s
row "git clone (file://, 3,000 files) onto the dir" gitclone s
row "git clone, core.fsync=none" gitclonenofsync s
row "git status in the clone (first)" gitstatus s
row "git status in the clone (again)" gitstatusagain s

echo
echo "Requests the volume sent to its helper (second mount, through the counting proxy):"
if [[ -s $SIZES ]]; then
  node -e '
    const { final, phases } = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    if (!final) console.log("  (the proxy did not write its final counts: the last steps may be short)");
    const human = (b) => b >= 1048576 && b % 1048576 === 0 ? `${b / 1048576}M`
      : b >= 1024 && b % 1024 === 0 ? `${b / 1024}K` : `${b}`;
    for (const name of ["stat", "seqwrite", "seqread", "read4", "randread", "cpin", "cpout", "ls1000",
                        "ls10000", "ls10000again", "find", "tarx", "tarc", "gitclone", "gitclonenofsync",
                        "gitstatus", "gitstatusagain"]) {
      const p = phases[name];
      if (!p) continue;
      const ops = Object.entries(p.ops).sort((a, b) => b[1] - a[1]).map(([o, c]) => `${o} ${c}`);
      console.log(`  ${name.padEnd(15)} ${ops.join(", ") || "(none)"}`);
      for (const op of ["read", "write"]) {
        const sizes = Object.entries(p.sizes[op]).map(([s, c]) => [Number(s), c]);
        if (sizes.length === 0) continue;
        const total = sizes.reduce((t, [s, c]) => t + s * c, 0);
        const count = sizes.reduce((t, [, c]) => t + c, 0);
        sizes.sort((a, b) => b[1] - a[1]);
        const shown = sizes.slice(0, 6).map(([s, c]) => `${human(s)} x${c}`).join(", ");
        const rest = sizes.length > 6 ? `, ${sizes.length - 6} other sizes` : "";
        console.log(`  ${"".padEnd(15)}   ${op} sizes: ${shown}${rest}` +
                    ` (mean ${(total / count / 1024).toFixed(1)} KiB)`);
      }
    }' "$SIZES"
else
  echo "  (no counts: the proxy wrote nothing)"
fi

if ((${#NOTES[@]} > 0)); then
  echo
  echo "Notes:"
  printf '  - %s\n' "${NOTES[@]}"
fi
echo
echo "total time: $(($(date +%s) - SCRIPT_START)) s"
