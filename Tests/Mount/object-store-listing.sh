#!/usr/bin/env bash
# test-tags: object-store
# ls -lR of 10,000 objects that another client put in the bucket (no marker objects, no
# metadata: directories only as common prefixes, listings of more than one page), compared with
# the same tree on a plain directory; then a second mount's ls -lR of the same tree, and keys the
# tree cannot show.
source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket listing)

# 10,000 objects in 10 directories of 1,000 (one page each, the first of them with 1,500 below
# it in all: a listing of two pages), put straight into the store, many at once; the same tree
# made on the plain directory.
store_node '
  const { S3Client, PutObjectCommand } = require("@aws-sdk/client-s3");
  const env = process.env;
  const client = new S3Client({ endpoint: env.VANTU_S3_ENDPOINT, region: env.VANTU_S3_REGION,
    forcePathStyle: true, requestChecksumCalculation: "WHEN_REQUIRED",
    credentials: { accessKeyId: env.VANTU_S3_ACCESS_KEY, secretAccessKey: env.VANTU_S3_SECRET_KEY } });
  const [bucket, plain] = process.argv.slice(1);
  const fs = require("fs");
  const keys = [];
  for (let d = 0; d < 10; d++) for (let f = 0; f < 1000; f++) keys.push(`d${d}/f${f}.txt`);
  for (let f = 1000; f < 1500; f++) keys[f - 1000 + 9000] = `d0/f${f}.txt`;
  let next = 0;
  async function lane() {
    while (next < keys.length) {
      const key = keys[next++];
      const body = Buffer.from(`${key}\n`.repeat(1 + (key.length % 7)));
      await client.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body }));
      fs.mkdirSync(`${plain}/${key.slice(0, key.indexOf("/"))}`, { recursive: true });
      fs.writeFileSync(`${plain}/${key}`, body);
    }
  }
  Promise.all(Array.from({ length: 64 }, lane)).catch((error) => { console.error(error.name); process.exit(1); });
' "$BUCKET" "$PLAIN" || fail "cannot put the objects"
[[ $(find "$PLAIN" -type f | wc -l) == 10000 ]] || fail "the plain tree does not hold 10,000 files"

# names and sizes of ls -lR, the times left out (the store's, not the plain directory's)
names_and_sizes() { (cd "$1" && ls -lR . | awk '/^-/ { print $5, $9 } /^\./ { print }'); }

mount_bucket "$BUCKET"
start=$(now)
ls -lR "$MNT" >"$WORK/ls-first"
measure "ls -lR of 10,000 objects, first: $(elapsed "$start") s"
start=$(now)
ls -lR "$MNT" >/dev/null
measure "ls -lR of 10,000 objects, again: $(elapsed "$start") s"
diff <(names_and_sizes "$PLAIN") <(names_and_sizes "$MNT") || fail "ls -lR: the trees differ"
# Every entry has the store's time (today), not 1970.
grep -q ' 1970 ' "$WORK/ls-first" && fail "an entry is dated 1970: $(grep -m1 ' 1970 ' "$WORK/ls-first")"
[[ $(stat -c %s "$MNT/d0/f1499.txt") == $(stat -c %s "$PLAIN/d0/f1499.txt") ]] ||
  fail "an entry of the listing's second page"

# Keys no path can name are left out (and logged), the rest of the listing served.
store_node '
  const { S3Client, PutObjectCommand } = require("@aws-sdk/client-s3");
  const env = process.env;
  const client = new S3Client({ endpoint: env.VANTU_S3_ENDPOINT, region: env.VANTU_S3_REGION,
    forcePathStyle: true, requestChecksumCalculation: "WHEN_REQUIRED",
    credentials: { accessKeyId: env.VANTU_S3_ACCESS_KEY, secretAccessKey: env.VANTU_S3_SECRET_KEY } });
  const bucket = process.argv[1];
  Promise.all(["odd//double", "odd/./dot", "odd/fine"].map((Key) =>
    client.send(new PutObjectCommand({ Bucket: bucket, Key, Body: "x" }))));
' "$BUCKET" || fail "cannot put the odd keys"
sleep 1.1
[[ $(ls "$MNT/odd") == fine ]] || fail "odd keys: the listing shows '$(ls "$MNT/odd" | tr '\n' ' ')'"
unmount_volume
grep -q 'cannot serve key "odd//' "$LOG" || fail "the unservable key was not logged"
[[ $VANTUFS_STATUS == 0 ]] || fail "vantufs exited with $VANTUFS_STATUS"
echo "PASS"
