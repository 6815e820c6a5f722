#!/usr/bin/env bash
# Modification times set on a mount read back as the plain directory keeps them: to the nanosecond
# with a helper that offers "nanoseconds", and cut to milliseconds with one that speaks the base
# protocol; never a nanosecond early, before 1970 and after 2038 alike. Each time is set once by a
# date (touch -d) and once as seconds with a fraction, which touch passes to utimensat as whole
# nanoseconds (@200.2 is 200 s and 200000000 ns).
source "$(dirname "$0")/lib.sh"
write_config

times=(
  '2020-01-02 12:00:00.123456789'
  '2026-01-02 03:04:05.123456789'
  '2001-02-03 04:05:06.9996'
  '1969-12-31 23:59:58.5'
  '1950-06-07 08:09:10.001'
  '2400-02-29 23:59:59.999999999'
  '2020-01-02 12:00:00'
  @200.2
  @1700000000.2
  @1273054210.123
  @-1.5
  @0.000999
)

# The time stat shows, its fraction cut to milliseconds: 12:00:00.123456789 to 12:00:00.123000000.
to_milliseconds() { sed -E 's/(\.[0-9]{3})[0-9]{6}/\1000000/'; }

# mount_offering EXTENSIONS: a mount whose helper offers EXTENSIONS ("all": all it has, whatever
# this test was started with).
mount_offering() {
  if [[ $1 == all ]]; then
    local was_set=${VANTU_HELPER_EXTENSIONS+set} saved=${VANTU_HELPER_EXTENSIONS-}
    unset VANTU_HELPER_EXTENSIONS
    mount_volume
    if [[ -n $was_set ]]; then export VANTU_HELPER_EXTENSIONS=$saved; fi
  else
    VANTU_HELPER_EXTENSIONS=$1 mount_volume
  fi
}

# check_times EXTENSIONS CUT: sets every time on a mount whose helper offers EXTENSIONS and checks
# what the mount and the served directory show, through CUT (cat: exact).
check_times() {
  local extensions=$1 cut=$2 index time expected shown kept
  mount_offering "$extensions"
  # Every time is tried before failing, so that one run shows all that read back altered.
  problems=()
  index=0
  for time in "${times[@]}"; do
    index=$((index + 1))
    : >"$PLAIN/f$index"
    : >"$MNT/f$index"
    TZ=UTC touch -d "$time" "$PLAIN/f$index" "$MNT/f$index"
    expected=$(TZ=UTC stat -c %y "$PLAIN/f$index" | $cut)
    shown=$(TZ=UTC stat -c %y "$MNT/f$index")
    [[ $shown == "$expected" ]] || problems+=("$extensions '$time': the mount shows $shown, expected $expected")
    kept=$(TZ=UTC stat -c %y "$DATA/f$index")
    [[ $kept == "$expected" ]] || problems+=("$extensions '$time': the served directory keeps $kept, expected $expected")
  done
  if ((${#problems[@]})); then fail "$(printf '\n  %s' "${problems[@]}")"; fi

  # Read afresh from the helper, past every cache of the kernel, the times are still the same.
  unmount_volume
  mount_offering "$extensions"
  index=0
  for time in "${times[@]}"; do
    index=$((index + 1))
    expected=$(TZ=UTC stat -c %y "$PLAIN/f$index" | $cut)
    shown=$(TZ=UTC stat -c %y "$MNT/f$index")
    [[ $shown == "$expected" ]] || problems+=("$extensions '$time' after a new mount: $shown, expected $expected")
  done
  if ((${#problems[@]})); then fail "$(printf '\n  %s' "${problems[@]}")"; fi
  unmount_volume
}

check_times none to_milliseconds
check_times all cat
echo "PASS: ${#times[@]} times read back as set: cut to milliseconds in the base protocol, exact with nanoseconds"
