#!/usr/bin/env bash
# A mount whose helper offers "mode" shows the served tree's permission bits: chmod reads back on
# the mount and in the tree, a script made executable runs, and what a program creates under
# umask 077 is 0600/0700 on both sides from the start. Told to offer nothing, the helper's mount
# shows the fixed 0644/0755 as before.
# test-tags: one-protocol
source "$(dirname "$0")/lib.sh"
write_config

# shown NAME MODE: the mount shows MODE for NAME (once the kernel's attribute cache has expired).
shown() { [[ $(stat -c %a "$MNT/$1") == "$2" ]]; }

# same NAME MODE: the mount and the served tree both show MODE for NAME.
same() {
  local shown served
  shown=$(stat -c %a "$MNT/$1") served=$(stat -c %a "$DATA/$1")
  [[ $shown == "$2" && $served == "$2" ]] || fail "$1: mount $shown, tree $served, wanted $2"
}

mount_volume
printf '#!/bin/sh\necho ran\n' >"$MNT/script"
chmod +x "$MNT/script"
[[ $("$MNT/script") == ran ]] || fail "the executable script did not run"
same script 755
echo data >"$MNT/f"
chmod 640 "$MNT/f"
same f 640
# Changed in the tree, read on the mount: the bits come from the helper, not from the host.
chmod 604 "$DATA/f"
eventually shown f 604 || fail "f: the mount still shows $(stat -c %a "$MNT/f") after 10 s, wanted 604"
same f 604
(
  umask 077
  cd "$MNT" || exit 1
  touch p
  mkdir d
  echo x >q
) || fail "creating under umask 077 failed"
same p 600
same d 700
same q 600
mkdir -m 751 "$MNT/m"
same m 751
ls -l "$MNT" | grep -q '^-rw------- .* p$' || fail "the listing does not show p as 0600"
unmount_volume

VANTU_HELPER_EXTENSIONS=none mount_volume
for name in script f p q; do
  [[ $(stat -c %a "$MNT/$name") == 644 ]] || fail "without mode, $name shows $(stat -c %a "$MNT/$name")"
done
[[ $(stat -c %a "$MNT/d") == 755 ]] || fail "without mode, d shows $(stat -c %a "$MNT/d")"
# Without the extension a creation is still set to the asked bits in the tree, by a chmod after.
(umask 077 && touch "$MNT/base")
[[ $(stat -c %a "$DATA/base") == 600 ]] || fail "without mode, base is $(stat -c %a "$DATA/base")"
