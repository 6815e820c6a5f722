#!/usr/bin/env bash
# test-tags: object-store
# A directory's mode and time, which the helper stores on its marker object after answering:
# they show on the mount at once and reach the store, also when the mount ends right after; an
# rmdir or a rename right after them leaves no marker at the old name; a marker another client
# replaced meanwhile takes the change on its new version, its own metadata kept.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket dirmeta)
mount_bucket "$BUCKET"

# marker KEY: the marker object's user metadata as "mode=... mtime=... other=...", or "none".
marker() {
  store_node '
    const { S3Client, HeadObjectCommand } = require("@aws-sdk/client-s3");
    const env = process.env;
    const client = new S3Client({ endpoint: env.VANTU_S3_ENDPOINT, region: env.VANTU_S3_REGION,
      forcePathStyle: true,
      credentials: { accessKeyId: env.VANTU_S3_ACCESS_KEY, secretAccessKey: env.VANTU_S3_SECRET_KEY } });
    client.send(new HeadObjectCommand({ Bucket: process.argv[1], Key: process.argv[2] })).then(
      (head) => { const m = head.Metadata ?? {}; console.log(`mode=${m.mode} mtime=${m.mtime} other=${m.other}`); },
      (error) => { if (error.name === "NotFound") console.log("none"); else { console.error(error.name); process.exit(1); } });
  ' "$BUCKET" "$1"
}
# put_marker KEY MODE: another client replaces the marker, with metadata of its own.
put_marker() {
  store_node '
    const { S3Client, PutObjectCommand } = require("@aws-sdk/client-s3");
    const env = process.env;
    const client = new S3Client({ endpoint: env.VANTU_S3_ENDPOINT, region: env.VANTU_S3_REGION,
      forcePathStyle: true, requestChecksumCalculation: "WHEN_REQUIRED",
      credentials: { accessKeyId: env.VANTU_S3_ACCESS_KEY, secretAccessKey: env.VANTU_S3_SECRET_KEY } });
    client.send(new PutObjectCommand({ Bucket: process.argv[1], Key: process.argv[2], Body: "", ContentLength: 0,
      Metadata: { mode: process.argv[3], other: "kept" } }))
      .catch((error) => { console.error(error.name); process.exit(1); });
  ' "$BUCKET" "$1" "$2"
}
marker_is() { [[ $(marker "$1") == "$2" ]]; }

# Mode and time set one after the other, as tar x sets them on each directory it made.
mkdir -p "$MNT/a/b"
touch -d '2021-03-04 05:06:07.123456789 UTC' "$MNT/a/b"
chmod 0750 "$MNT/a/b"
[[ $(stat -c '%a %y' "$MNT/a/b") == "750 2021-03-04 05:06:07.123456789 +0000" ]] ||
  fail "the mount shows $(stat -c '%a %y' "$MNT/a/b") for the directory just changed"
eventually marker_is a/b/ "mode=750 mtime=2021-03-04T05:06:07.123456789Z other=undefined" ||
  fail "the store's marker holds $(marker a/b/)"

# Set, then removed or renamed at once: nothing is left at the old name, the new one has them.
mkdir "$MNT/gone" "$MNT/old"
chmod 0700 "$MNT/gone" "$MNT/old"
rmdir "$MNT/gone"
mv "$MNT/old" "$MNT/new"
sleep 1
[[ $(marker gone/) == none ]] || fail "an rmdir right after a chmod left the marker $(marker gone/)"
[[ $(marker old/) == none ]] || fail "a rename right after a chmod left the marker $(marker old/)"
[[ $(stat -c %a "$MNT/new") == 700 ]] || fail "the renamed directory lost its mode"

# Another client replaces the marker after this helper learnt it: the change goes onto the new
# version, whose metadata of its own stays.
put_marker a/ 711
chmod 0705 "$MNT/a"
eventually marker_is a/ "mode=705 mtime=$(marker a/ | sed 's/.*mtime=\([^ ]*\).*/\1/') other=kept" ||
  fail "the replaced marker holds $(marker a/) after the chmod"

# Changed right before the mount ends: stored before the helper exits.
mkdir "$MNT/last"
sleep 1.1 # out of the kernel's attribute cache, so that the chmod reaches the helper at once
chmod 0701 "$MNT/last"
unmount_volume
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs ended with $VANTUFS_STATUS"
[[ $(marker last/) == "mode=701 "* ]] || fail "the mode set before the unmount was not stored: $(marker last/)"
echo "PASS"
