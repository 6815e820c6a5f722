#!/usr/bin/env bash
# The tests' object store works as the object-store tests need it: make-bucket makes a bucket of
# a new name, which the user's keys can then fill, list, read and empty through signed S3
# requests, on a kept-alive connection. Argument: scripts/object-store.sh.
set -euo pipefail
STORE_SCRIPT=$1
if [[ -z ${VANTU_OBJECT_STORE_DIR-} ]]; then
  echo "SKIP: no object store (VANTU_OBJECT_STORE_DIR is unset)"
  exit 77
fi
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
WORK=$(mktemp -d /tmp/vantufs-object-store-smoke.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

ENDPOINT_FILE=$VANTU_OBJECT_STORE_DIR/endpoint.env
[[ $(stat -c %a "$ENDPOINT_FILE") == 600 ]] || fail "endpoint.env is not of mode 0600"
# shellcheck disable=SC1090
source "$ENDPOINT_FILE"
[[ $VANTU_S3_ENDPOINT =~ ^http://127\.0\.0\.1:[0-9]+$ && $VANTU_S3_REGION == us-east-1 &&
   -n $VANTU_S3_ACCESS_KEY && -n $VANTU_S3_SECRET_KEY ]] || fail "endpoint.env lacks a setting"

# s3 ARGUMENTS...: curl signing with the user's keys, which it reads from its standard input.
s3() {
  curl -sS --fail-with-body --aws-sigv4 "aws:amz:$VANTU_S3_REGION:s3" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" -K - "$@" \
    <<<"user = \"$VANTU_S3_ACCESS_KEY:$VANTU_S3_SECRET_KEY\""
}

bucket=smoke-$$-$RANDOM
"$STORE_SCRIPT" make-bucket "$VANTU_OBJECT_STORE_DIR" "$bucket"
expect_refused() {
  local what=$1
  shift
  if "$STORE_SCRIPT" make-bucket "$VANTU_OBJECT_STORE_DIR" "$@" 2>"$WORK/error"; then
    fail "make-bucket of $what succeeded"
  fi
  [[ -s $WORK/error ]] || fail "make-bucket of $what failed without a word"
}
expect_refused "a bucket that exists" "$bucket"
for name in ab UPPER 'a/b/c' '../x' "$(printf 'b%.0s' {1..64})"; do
  expect_refused "the name '$name'" "$name"
done

# Three objects, one of several megabytes (more than one RADOS stripe), put and read back, the
# reads on one connection.
head -c $((9 * 1024 * 1024 + 17)) /dev/urandom >"$WORK/large"
echo small >"$WORK/small"
url=$VANTU_S3_ENDPOINT/$bucket
s3 -T "$WORK/large" "$url/dir/large" >/dev/null
s3 -T "$WORK/small" "$url/dir/small" >/dev/null
s3 -T "$WORK/small" "$url/top" >/dev/null
s3 -o "$WORK/large.back" "$url/dir/large" -o "$WORK/small.back" "$url/dir/small"
cmp "$WORK/large" "$WORK/large.back" || fail "the large object came back changed"
cmp "$WORK/small" "$WORK/small.back" || fail "the small object came back changed"
range=$(s3 -H "Range: bytes=2-3" "$url/dir/small")
[[ $range == al ]] || fail "a ranged GET gave '$range'"

# curl signs the query as written: it must be sorted and encoded already.
listing=$(s3 "$url?delimiter=%2F&list-type=2")
[[ $listing == *"<Key>top</Key>"* && $listing == *"<Prefix>dir/</Prefix>"* ]] ||
  fail "the listing lacks an object or a common prefix: $listing"

for key in dir/large dir/small top; do s3 -X DELETE "$url/$key" >/dev/null; done
s3 -X DELETE "$url" >/dev/null
status=$(curl -s -o /dev/null -w '%{http_code}' "$url?list-type=2")
[[ $status == 404 ]] || fail "the removed bucket answers $status"
echo "the object store at $VANTU_S3_ENDPOINT works"
