#!/usr/bin/env bash
# The main job: builds VantuFS, then mounts a copy of demo/sample, served by the reference
# helper, and prints where it is and how to unmount it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/build.sh

work=${VANTUFS_DEMO_DIR:-/tmp/vantufs-demo}
mountpoint="$work/mnt"
if mountpoint -q "$mountpoint" 2>/dev/null; then
  fusermount3 -u "$mountpoint" || umount "$mountpoint"
fi
rm -rf "$work/resource" "$work/data"
mkdir -p "$work/resource" "$work/data" "$mountpoint"
cp -a demo/sample/. "$work/data/"

# The resource directory holds only mount-config.json; the helper serves the data directory.
json_string() { node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "$1"; }
cat > "$work/resource/mount-config.json" <<JSON
{
  "driveId": "demo",
  "vantuHome": $(json_string "$work"),
  "repoRoot": $(json_string "$work/data"),
  "helperPath": $(json_string "$repo/helpers/directory-helper.js")
}
JSON

build/vantufs "$work/resource" "$mountpoint"
echo
echo "VantuFS is mounted at $mountpoint (a copy of demo/sample, served from $work/data):"
ls -la "$mountpoint"
echo
echo "Unmount it with:  fusermount3 -u $mountpoint"
