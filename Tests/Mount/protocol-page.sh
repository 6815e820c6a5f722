#!/usr/bin/env bash
# test-tags: one-protocol
# The example exchanges of docs/helper-protocol.md are what vantufs and the reference helper do:
# the tree the page describes is mounted with the base protocol and a trace, the page's programs
# run on it (cat hello.txt, writing a new file, the namespace and attribute changes), and
# protocol-page-check.js finds each traced example in the trace and sends every other example's
# requests to a reference helper of its own on the same tree (see its header). The kernel's
# caches are kept long, so that the trace holds the requests of an idle machine however slow
# this one is.
source "$(dirname "$0")/lib.sh"
unset VANTU_HELPER_EXTENSIONS
PAGE=$HERE/../../docs/helper-protocol.md

# The tree the page's examples were made on.
FIXTURE=$WORK/fixture
mkdir -p "$FIXTURE/docs"
printf 'hello, world\n' >"$FIXTURE/hello.txt"
printf 'notes\n' >"$FIXTURE/docs/notes.md"
chmod 644 "$FIXTURE/hello.txt" "$FIXTURE/docs/notes.md"
chmod 755 "$FIXTURE/docs"
cp -a "$FIXTURE/." "$DATA/"

write_config
VANTU_HELPER_EXTENSIONS=none mount_volume -o trace="$WORK/trace",attr_timeout=60,entry_timeout=60
cat "$MNT/hello.txt" >/dev/null
echo 'buy milk' >"$MNT/docs/todo.txt"
mkdir "$MNT/archive"
mv "$MNT/docs/todo.txt" "$MNT/archive/"
chmod 600 "$MNT/archive/todo.txt"
touch -d 2025-03-04T05:06:07.890Z "$MNT/archive/todo.txt"
rm "$MNT/archive/todo.txt"
unmount_volume

node "$HERE/protocol-page-check.js" "$PAGE" "$HELPER" "$FIXTURE" "$WORK/trace" ||
  fail "the protocol page's examples differ from what vantufs and the reference helper do"
