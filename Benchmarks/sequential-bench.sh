#!/usr/bin/env bash
# Sequential throughput, run by hand (never part of the tests): fio writes a file with 1 MiB
# blocks (fsync at the end) and reads it back cold (page cache dropped first) on a vantufs mount
# with binary-data, on one whose helper offers nothing (base64), and beside them on sshfs over a
# local sftp-server through pipes, on libfuse's passthrough_ll example and on the plain directory.
# Rounds are interleaved and the median of each is printed in MiB/s. Needs root (drop_caches).
#
# usage: Benchmarks/sequential-bench.sh [--size 1G] [--rounds 3] [--vantufs PATH] [--helper PATH]
#                                      [--only LIST]
#   --only LIST  a comma list of: plain, vantufs, vantufs-base64, sshfs, passthrough_ll
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
VANTUFS=$REPO/build/vantufs
HELPER=$REPO/helpers/directory-helper.js
SIZE=1G
ROUNDS=3
ONLY=plain,vantufs,vantufs-base64,sshfs,passthrough_ll
while (($# > 0)); do
  case $1 in
    --size) SIZE=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --vantufs) VANTUFS=$(realpath "$2"); shift 2 ;;
    --helper) HELPER=$(realpath "$2"); shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sequential-bench: unknown argument: $1" >&2; exit 2 ;;
  esac
done
((EUID == 0)) || { echo "sequential-bench: needs root to drop the page cache" >&2; exit 2; }
for tool in fio node fusermount3; do
  command -v "$tool" >/dev/null || { echo "sequential-bench: needs $tool" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/vantufs-seq.XXXXXX)
PIDS=()
cleanup() {
  for mount in "$WORK"/mnt-*; do
    mountpoint -q "$mount" 2>/dev/null && { fusermount3 -u "$mount" 2>/dev/null || umount -l "$mount"; }
  done
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

wait_for_mount() {
  local tries
  for ((tries = 0; tries < 200; tries++)); do
    mountpoint -q "$1" && return 0
    sleep 0.05
  done
  echo "sequential-bench: no mount at $1" >&2
  exit 1
}

# mount_target NAME: sets TARGET to the directory fio works in.
mount_target() {
  local name=$1 data=$WORK/data-$1 mnt=$WORK/mnt-$1
  mkdir -p "$data" "$mnt"
  case $name in
    plain) TARGET=$data; return ;;
    vantufs | vantufs-base64)
      mkdir -p "$WORK/resource-$name"
      printf '{"driveId":"seq","vantuHome":"%s","repoRoot":"%s","helperPath":"%s"}\n' \
        "$WORK" "$data" "$HELPER" >"$WORK/resource-$name/mount-config.json"
      if [[ $name == vantufs-base64 ]]; then
        VANTU_HELPER_EXTENSIONS=none "$VANTUFS" "$WORK/resource-$name" "$mnt" -f 2>>"$WORK/$name.log" &
      else
        "$VANTUFS" "$WORK/resource-$name" "$mnt" -f 2>>"$WORK/$name.log" &
      fi
      PIDS+=($!)
      ;;
    sshfs)
      mkfifo "$WORK/s2c" "$WORK/c2s"
      /usr/lib/openssh/sftp-server <"$WORK/c2s" >"$WORK/s2c" &
      PIDS+=($!)
      # Opened in this order: each side's first FIFO is the one the other opens first.
      sshfs -f -o passive "localhost:$data" "$mnt" 2>>"$WORK/sshfs.log" >"$WORK/c2s" <"$WORK/s2c" &
      PIDS+=($!)
      ;;
    passthrough_ll)
      local binary=$WORK/passthrough_ll
      gcc -O2 -o "$binary" /usr/share/doc/libfuse3-dev/examples/passthrough_ll.c \
        $(pkg-config --cflags --libs fuse3)
      "$binary" -f -o source="$data" "$mnt" 2>>"$WORK/passthrough_ll.log" &
      PIDS+=($!)
      ;;
  esac
  wait_for_mount "$mnt"
  TARGET=$mnt
}

# fio_mib TARGET ARGUMENTS...: the bandwidth fio reports, in MiB/s.
fio_mib() {
  local target=$1 out=$WORK/fio.json
  shift
  fio --output-format=json --output="$out" --name=seq --filename="$target/seq.bin" --bs=1M \
    --size="$SIZE" --ioengine=psync "$@" >/dev/null
  node -e 'const j = require(process.argv[1]).jobs[0];
    const side = j.write.io_bytes > 0 ? j.write : j.read;
    console.log((side.bw_bytes / 1048576).toFixed(0));' "$out"
}

IFS=, read -r -a names <<<"$ONLY"
declare -A targets writes reads
for name in "${names[@]}"; do
  mount_target "$name"
  targets[$name]=$TARGET
done
for ((round = 1; round <= ROUNDS; round++)); do
  for name in "${names[@]}"; do
    target=${targets[$name]}
    rm -f "$target/seq.bin"
    write=$(fio_mib "$target" --rw=write --end_fsync=1)
    sync
    echo 3 >/proc/sys/vm/drop_caches
    read=$(fio_mib "$target" --rw=read)
    rm -f "$target/seq.bin"
    writes[$name]+="$write "
    reads[$name]+="$read "
    echo "round $round $name: write $write MiB/s, cold read $read MiB/s" >&2
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
printf '%-16s %12s %16s   (median of %d, %s, 1 MiB blocks)\n' target "write MiB/s" \
  "cold read MiB/s" "$ROUNDS" "$SIZE"
for name in "${names[@]}"; do
  printf '%-16s %12s %16s\n' "$name" "$(median <<<"${writes[$name]}")" \
    "$(median <<<"${reads[$name]}")"
done
