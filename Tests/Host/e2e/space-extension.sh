#!/usr/bin/env bash
# df on a mount whose helper offers "space" shows the served directory's own file system, within
# what else on the machine changes meanwhile; told to offer nothing, the helper's mount shows the
# fixed figures (4 TiB, a billion files).
source "$(dirname "$0")/lib.sh"
write_config

# figures PATH: size avail itotal ifree, as df reports them.
figures() {
  echo "$(df -B1 --output=size,avail "$1" | tail -1) $(df --output=itotal,iavail "$1" | tail -1)"
}

# Other programs write and delete on the same disk meanwhile: the mount's figure must lie within
# the served directory's taken just before and just after it, give or take SLACK.
between() { (($1 >= ($2 < $3 ? $2 : $3) - $4 && $1 <= ($2 > $3 ? $2 : $3) + $4)); }

# compare: the mount's df against the served directory's; sets avail to the mount's.
compare() {
  local size itotal ifree before after
  before=($(figures "$DATA"))
  read -r size avail itotal ifree <<<"$(figures "$MNT")"
  after=($(figures "$DATA"))
  between "$size" "${before[0]}" "${after[0]}" $((1 << 20)) ||
    fail "size: mount $size, served ${before[0]} to ${after[0]}"
  between "$avail" "${before[1]}" "${after[1]}" $((16 << 20)) ||
    fail "avail: mount $avail, served ${before[1]} to ${after[1]}"
  ((itotal == before[2])) || fail "inodes: mount $itotal, served ${before[2]}"
  between "$ifree" "${before[3]}" "${after[3]}" 100 ||
    fail "free inodes: mount $ifree, served ${before[3]} to ${after[3]}"
}

mount_volume
compare
first=$avail
# Live: asked anew each time, so 256 MiB written to the served file system shows at once.
head -c $((256 << 20)) /dev/zero >"$DATA/filler"
sync -f "$DATA/filler"
compare
# Other programs may free or take space meanwhile too, so the figure must have moved, whichever
# way, and compare() has just pinned it to the served directory's.
moved=$((avail > first ? avail - first : first - avail))
((moved > 128 << 20)) || fail "after writing 256 MiB, avail went from $first to $avail"
rm "$DATA/filler"
unmount_volume

VANTU_HELPER_EXTENSIONS=none mount_volume
read -r size avail itotal ifree <<<"$(figures "$MNT")"
[[ "$size $avail $itotal $ifree" == "4398046511104 4398046511104 1000000000 999999999" ]] ||
  fail "without space, df shows $size $avail $itotal $ifree"
