#!/usr/bin/env bash
# `vantufs --help` and the vantufs(1) man page name the same options: every option --help lists
# (its -o options of our own are made from the option table, so every row) is an entry of the
# man page's OPTIONS section, and every entry there is in --help; the same for
# `vantufs check-helper --help` and the section CHECKING A HELPER, and for `vantufs clean-hidden
# --help` and CLEANING HIDDEN NAMES. The man page also renders without warnings where man(1) is
# installed. Arguments: the vantufs binary, the man page.
set -euo pipefail
VANTUFS=$1
PAGE=$2

# --help: the left column of each indented line (an option line is indented by at most 8
# spaces; its description by more; "or:" starts a second usage line), split at ", ", each name up
# to "=" or a space.
help_names() {
  "$VANTUFS" "$@" --help | awk '
    match($0, /^ +[^ ]/) && RLENGTH <= 9 && $0 !~ /^ +or: / {
      entry = substr($0, RLENGTH)
      sub(/  .*$/, "", entry)
      n = split(entry, names, /, /)
      for (i = 1; i <= n; i++) {
        name = names[i]
        sub(/[= ].*$/, "", name)
        if (name != "...") print name
      }
    }' | LC_ALL=C sort -u
}

# The man page: the tag line after each .TP of the section named $1, without its font macro,
# quotes and roff escapes, split and cut the same way.
man_names() {
  awk -v section=".SH $1" '
    /^\.SH / { inOptions = ($0 == section) }
    inOptions && tag {
      line = $0
      sub(/^\.[A-Z]+ /, "", line)
      gsub(/\\-/, "-", line)
      gsub(/"/, "", line)
      n = split(line, names, /, /)
      for (i = 1; i <= n; i++) {
        name = names[i]
        sub(/[= ].*$/, "", name)
        print name
      }
    }
    { tag = inOptions && ($0 == ".TP") }' "$PAGE" | LC_ALL=C sort -u
}

status=0
# compare SECTION [SUBCOMMAND]
compare() {
  local section=$1
  shift
  if ! diff <(help_names "$@") <(man_names "$section") >/tmp/help-vs-man.$$; then
    echo "FAIL: vantufs $* --help (<) and the man page's $section (>) name different options:" >&2
    cat /tmp/help-vs-man.$$ >&2
    status=1
  fi
  rm -f /tmp/help-vs-man.$$
}
compare OPTIONS
compare "CHECKING A HELPER" check-helper
compare "CLEANING HIDDEN NAMES" clean-hidden
[[ $(help_names | wc -l) -gt 10 ]] || { echo "FAIL: too few options read from --help" >&2; status=1; }
[[ $(help_names check-helper | wc -l) -ge 3 ]] ||
  { echo "FAIL: too few options read from check-helper --help" >&2; status=1; }

if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$PAGE" 2>&1 >/dev/null || true)
  [[ -z $warnings ]] || { echo "FAIL: the man page renders with warnings: $warnings" >&2; status=1; }
fi
[[ $status == 0 ]] && echo PASS
exit $status
