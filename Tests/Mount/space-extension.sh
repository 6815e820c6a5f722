#!/usr/bin/env bash
# df on a mount whose helper offers "space" shows the served directory's own file system, within
# what else on the machine changes meanwhile; told to offer nothing, the helper's mount shows the
# fixed figures (4 TiB, a billion files).
# test-tags: one-protocol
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

TRACE="$WORK/trace.txt"
mount_volume -o "trace=$TRACE"
compare
# Live: asked anew at each statfs, so 64 MiB written to the served file system meanwhile shows at
# once (random bytes, which no compressing file system can shrink). Other programs on the machine
# may take or free space at the same moment, so how far the figure moves proves nothing by itself:
# compare() pins it to the served directory's, and the trace shows that each df asked the helper.
head -c $((64 << 20)) /dev/urandom >"$DATA/filler"
sync -f "$DATA/filler"
compare
df "$MNT" >/dev/null
asked=$(grep -Ec '> (\[[0-9]+\] )?\{"op":"statfs"' "$TRACE")
((asked >= 3)) || fail "three df on the mount asked the helper $asked times"
rm "$DATA/filler"
unmount_volume

VANTU_HELPER_EXTENSIONS=none mount_volume
read -r size avail itotal ifree <<<"$(figures "$MNT")"
[[ "$size $avail $itotal $ifree" == "4398046511104 4398046511104 1000000000 999999999" ]] ||
  fail "without space, df shows $size $avail $itotal $ifree"
