#!/usr/bin/env bash
# The main job: builds and installs the vantufs command (scripts/install.sh: the program alone,
# into /usr/local, or PREFIX), then mounts a copy of demo/sample with the one-line form,
# `vantufs serve DIR MOUNTPOINT`, and prints where it is and how to unmount it. It works in
# VANTUFS_DEMO_DIR (default /tmp/vantufs-demo): the copy in data/, the mount at mnt/, the log in
# vantufs.log.
#   usage: scripts/run-demo.sh [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-/usr/local}
[[ $prefix == /* ]] || prefix=$(pwd)/$prefix
scripts/install.sh "$prefix"
vantufs=$prefix/bin/vantufs

work=${VANTUFS_DEMO_DIR:-/tmp/vantufs-demo}
mountpoint="$work/mnt"
# A name in /tmp that anyone could have made first: only a directory of this user's own is used
# (the demo removes and copies files in it).
if [[ -L $work ]] || { [[ -e $work ]] && [[ ! -d $work || ! -O $work ]]; }; then
  echo "run-demo.sh: $work is not a directory of this user's own; remove it or set VANTUFS_DEMO_DIR" >&2
  exit 1
fi
mkdir -p "$work"
if mountpoint -q "$mountpoint" 2>/dev/null; then
  fusermount3 -u "$mountpoint" || umount "$mountpoint"
fi
rm -rf "$work/data"
mkdir -p "$work/data" "$mountpoint"
cp -a demo/sample/. "$work/data/"

"$vantufs" serve "$work/data" "$mountpoint" -o "logfile=$work/vantufs.log"
echo
echo "VantuFS is mounted at $mountpoint (a copy of demo/sample, served from $work/data;"
echo "the log is in $work/vantufs.log):"
ls -la "$mountpoint"
echo
echo "Unmount it with:  fusermount3 -u $mountpoint"
