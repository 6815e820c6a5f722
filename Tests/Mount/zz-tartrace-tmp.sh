source "$(dirname "$0")/lib.sh"
source "$HERE/lib-object-store.sh"
BUCKET=$(new_bucket trace)
mount_bucket "$BUCKET" -o trace=/tmp/s3h-trace2.txt
tar -C /usr -cf $WORK/t.tar include
: > /tmp/s3h-trace2.txt
start=$(now)
tar -C $MNT -xf $WORK/t.tar
echo "tar x: $(elapsed $start)"
unmount_volume
